/*
 * Reads a typed port and gives an entry's title, address and usability, each computed from its
 * argument alone.
 */
#include "pages/landing/landing_page.hpp"

#include "profiles/text.hpp"

namespace tarvix::pages::landing {

std::optional<int> readLandingPort(std::string_view text) {
  text = profiles::trimBlank(text);
  // Checked before the loop, so the number stays at most 99999 and cannot overflow; leading zeros
  // count towards the five characters.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::string landingAddress(const foundation::LandingProxy& p) { return p.server + ":" + std::to_string(p.port); }

std::string landingTitle(const foundation::LandingProxy& p) { return p.name.empty() ? landingAddress(p) : p.name; }

bool landingUsable(const foundation::LandingProxy& p) {
  return !profiles::trimBlank(p.server).empty() && p.port > 0;
}

}  // namespace tarvix::pages::landing
