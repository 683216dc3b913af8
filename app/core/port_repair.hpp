// Freeing the configured mixed port from a core left over from an earlier
// run before the core starts, and otherwise choosing another free port for
// the rest of this run (the setting stays).
#pragma once

#include "core/coro.hpp"
#include "core/helper_client.hpp"
#include "core/port_owners.hpp"
#include "core/services.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::core {

bool isPortFree(int port);
// The first free port among the next 30 (never beyond 65535).
std::optional<int> findFreePortAfter(int port);
// Whether the path is the core next to the app (canonical paths, compared
// as they are: Linux paths are case-sensitive).
bool isCoreExecutablePath(const std::optional<std::string>& path, const std::string& corePath);
bool terminatePid(std::int64_t pid);
bool killPid(std::int64_t pid);

class PortRepair {
 public:
  static constexpr auto kFreeWait = 2s;
  static constexpr auto kPoll = 200ms;

  PortRepair(CoreServices& services, HelperClient& helper, std::function<std::string()> corePath);

  // Never fails: every error is logged and the core start goes on.
  QCoro::Task<void> resolveMixedPortConflict();
  QCoro::Task<bool> waitPortFree(int port);
  // The owners of the port; an empty list on any failure.
  std::vector<PortOwner> listPortOwners(int port);

 private:
  QCoro::Task<krav::Status> resolve();

  CoreServices& services_;
  HelperClient& helper_;
  std::function<std::string()> corePath_;
};

}  // namespace tarvix::core
