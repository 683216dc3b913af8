// The Tailscale entry: read with every key and refused. A node (control
// protocol, DERP relays, NAT traversal, its WireGuard peers) has no C++
// library and no coordination server runs here to test one against, so
// NewTailscale checks what it can (the state directory) and then fails.
#pragma once

#include "adapter/outbound/base.hpp"

#include <memory>
#include <optional>
#include <string>

namespace krav::adapter::outbound {

// A `proxies` entry of type tailscale.
struct TailscaleOption {
  BasicOption Basic;
  std::string Name;
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  std::string StateDir;
  bool Ephemeral = false;
  bool UDP = false;
  std::optional<bool> AcceptRoutes;
  std::string ExitNode;
  std::optional<bool> ExitNodeAllowLANAccess;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("hostname,omitempty", Hostname);
    v("auth-key,omitempty", AuthKey);
    v("control-url,omitempty", ControlURL);
    v("state-dir,omitempty", StateDir);
    v("ephemeral,omitempty", Ephemeral);
    v("udp,omitempty", UDP);
    v("accept-routes,omitempty", AcceptRoutes);
    v("exit-node,omitempty", ExitNode);
    v("exit-node-allow-lan-access,omitempty", ExitNodeAllowLANAccess);
  }
};

// The state directory the node would use: state-dir, "tailscale" when
// empty, resolved against the home directory.
std::string TailscaleStateDir(const TailscaleOption& option);

// Always an error: the not-safe-path error for a state directory outside
// the home directory and SAFE_PATHS, else the refusal.
Result<std::shared_ptr<ProxyAdapter>> NewTailscale(const TailscaleOption& option, std::string providerName);

}  // namespace krav::adapter::outbound
