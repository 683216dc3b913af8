// Landing proxy settings of the landing tests (unit and interop).
#pragma once

#include "profiles/landing.hpp"

#include "foundation/json.hpp"
#include "profiles/config_prepare.hpp"
#include "profiles_testing.hpp"

namespace tarvix::profiles {
namespace {

using namespace testing;
namespace f = foundation;

// Leaving out the credentials gives a proxy with an empty user name and an empty password wrapped
// in Secret, not a separate kind of entry.
inline f::LandingProxy exitProxy(std::string id, f::LandingProxyType type, std::string server, std::int64_t port,
                          std::string user = "", std::string password = "") {
  f::LandingProxy p;
  p.id = std::move(id);
  p.type = type;
  p.server = std::move(server);
  p.port = port;
  p.username = std::move(user);
  p.password = f::Secret(std::move(password));
  return p;
}

// The returned callback keeps a reference to the logger, so the logger must outlive it.
inline LandingLog toLog(f::AppLogger& logger) {
  return [&logger](f::AppLogLevel level, std::string_view text) { logger.write(level, text); };
}
}  // namespace
}  // namespace tarvix::profiles
