// The landing-proxy page's rules (Qt-free): the editor's port reading and
// the entries' texts.
#pragma once

#include "foundation/profile.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::pages::landing {

// The port typed, trimmed: 1..65535, or none (empty, not digits, too long).
std::optional<int> readLandingPort(std::string_view text);
// Its name, or "server:port" when it has none.
std::string landingTitle(const foundation::LandingProxy& p);
std::string landingAddress(const foundation::LandingProxy& p);
bool landingUsable(const foundation::LandingProxy& p);

}  // namespace tarvix::pages::landing
