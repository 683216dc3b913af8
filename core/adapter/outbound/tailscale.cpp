/*
 * Refuses each tailscale entry, checking the state directory first so that a bad path gets its own
 * error.
 */
#include "adapter/outbound/tailscale.hpp"

#include "common/path.hpp"

namespace krav::adapter::outbound {

std::string TailscaleStateDir(const TailscaleOption& option) {
  return homePaths().Resolve(option.StateDir.empty() ? std::string_view("tailscale") : option.StateDir);
}

Result<std::shared_ptr<ProxyAdapter>> NewTailscale(const TailscaleOption& option, std::string /*providerName*/) {
  const std::string stateDir = TailscaleStateDir(option);
  if (!IsSafePath(stateDir)) return ErrNotSafePath(stateDir);
  // Built on the first refusal and never freed, so the reference stays valid even during static
  // destruction.
  static const Error& errNoNode = *new Error(Error::New("tailscale: the Tailscale node library is not part of this build"));
  return errNoNode;
}

}  // namespace krav::adapter::outbound
