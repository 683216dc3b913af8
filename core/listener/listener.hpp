// The process-wide single-port listeners: the HTTP, SOCKS, redirect, TPROXY
// and mixed ports of the general settings, the TUN adapter and the three
// legacy protocol servers. Each ReCreate call brings one slot in line with a
// new setting: an unchanged listener keeps running, a changed one is
// replaced, a switched-off one stops. Nothing returns an error; start
// failures are logged and leave the slot empty.
#pragma once

#include "common/tunnel.hpp"
#include "listener/config/tun.hpp"

#include <cstdint>
#include <string>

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

// The listen address of a port under the current switches.
std::string genAddr(const std::string& host, int port, bool allowLan);

}  // namespace krav::listener
