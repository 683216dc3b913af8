// The process-wide single-port listeners: the HTTP, SOCKS, redirect, TPROXY
// and mixed ports of the general settings, the TUN adapter and the three
// legacy protocol servers. Each ReCreate call brings one slot in line with a
// new setting: an unchanged listener keeps running, a changed one is
// replaced, a switched-off one stops. Nothing returns an error; start
// failures are logged and leave the slot empty.
#pragma once

#include "common/listener.hpp"
#include "common/netip.hpp"
#include "common/tunnel.hpp"
#include "listener/config/tun.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace krav::listener {

// allow-lan and bind-address; set before the ReCreate calls.
void SetAllowLan(bool allowLan);
void SetBindAddress(std::string host);
bool AllowLan();
std::string BindAddress();

void ReCreateHTTP(int port, TunnelPtr tunnel);
void ReCreateSocks(int port, TunnelPtr tunnel);
void ReCreateRedir(int port, TunnelPtr tunnel);
void ReCreateTProxy(int port, TunnelPtr tunnel);
void ReCreateMixed(int port, TunnelPtr tunnel);
void ReCreateShadowSocks(const std::string& shadowSocksConfig, TunnelPtr tunnel);
void ReCreateVmess(const std::string& vmessConfig, TunnelPtr tunnel);
void ReCreateTuic(const config::TuicServer& tuicConf, TunnelPtr tunnel);
void ReCreateTun(config::Tun tunConf, TunnelPtr tunnel);

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;

  friend bool operator==(const Ports&, const Ports&) = default;
};

Ports GetPorts();
// The running TUN listener's settings, else the last TUN setting.
config::Tun GetTunConf();
// The running TUIC listener's settings, else a record with Enable false.
config::TuicServer GetTuicConf();

// Closes the TUN listener.
void Cleanup();
// Closes every single-port listener; the remembered settings stay, so the
// same ReCreate calls start everything again.
void StopListener();

// The gate of the configured listeners and forwards, which may listen on
// every address whatever allow-lan says: with allow-lan off only loopback
// clients are admitted; with it on, the LAN allowed and disallowed lists
// decide. An address that does not parse is refused.
bool LanAdmits(const AddrPtr& remote);
bool LanAdmitsIP(const IpAddr& ip);

// The named listeners of the listeners list. An entry whose settings equal
// the running one's keeps running; others are (re)started alone. A start
// failure is logged as "Listener %s listen err: %s" and leaves no listener
// under that name. With dropOld, listeners missing from the map are closed.
void PatchInboundListeners(const std::map<std::string, InboundListenerPtr>& listeners, TunnelPtr tunnel,
                           bool dropOld);

// One port forward of the tunnels list.
struct ForwardEntry {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;
};
// Brings the running forwards in line with the list: unchanged ones stay,
// removed ones close, new ones start ("Start tunnel %s error: %s" on
// failure). "tcp" starts a TCP forward, anything else a UDP one.
void PatchTunnel(const std::vector<ForwardEntry>& tunnels, TunnelPtr tunnel);

// The names and addresses of the running named listeners, for tests and
// the status view.
std::map<std::string, std::string> InboundListenerAddresses();

// The listen address of a port under the current switches.
std::string genAddr(const std::string& host, int port, bool allowLan);

}  // namespace krav::listener
