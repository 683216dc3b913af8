#include "listener/listener.hpp"

#include "common/log/log.hpp"
#include "common/netip.hpp"
#include "listener/http/server.hpp"
#include "listener/mixed/mixed.hpp"
#include "listener/redir/redir.hpp"
#include "listener/socks/socks.hpp"
#include "listener/tproxy/tproxy.hpp"

#include <charconv>
#include <memory>
#include <mutex>

namespace krav::listener {

namespace {

struct Switches {
  std::mutex mu;
  bool allowLan = false;
  std::string bindAddress = "*";
};

Switches& switches() {
  static Switches s;
  return s;
}

// One slot each; a slot's lock is held for its whole ReCreate call.
struct Slots {
  std::mutex httpMu;
  http::ListenerPtr http;

  std::mutex socksMu;
  socks::ListenerPtr socks;
  socks::UDPListenerPtr socksUDP;

  std::mutex redirMu;
  redir::ListenerPtr redir;
  tproxy::UDPListenerPtr redirUDP;

  std::mutex tproxyMu;
  tproxy::ListenerPtr tproxy;
  tproxy::UDPListenerPtr tproxyUDP;

  std::mutex mixedMu;
  mixed::ListenerPtr mixed;
  socks::UDPListenerPtr mixedUDP;

  std::mutex tunMu;
  config::Tun lastTunConf;

  std::mutex ssMu;
  std::mutex vmessMu;
  std::mutex tuicMu;
  config::TuicServer lastTuicConf;
};

Slots& slots() {
  static Slots s;
  return s;
}

bool portIsZero(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  return !hp.ok() || hp->second.empty() || hp->second == "0";
}

int portOf(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return 0;
  int port = 0;
  auto [p, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  return ec == std::errc() ? port : 0;
}

template <class L>
void closeSlot(std::shared_ptr<L>& slot) {
  if (!slot) return;
  (void)slot->Close();
  slot.reset();
}

// Closes a running half whose address differs; true when it stays.
template <class L>
bool keepIfSame(std::shared_ptr<L>& slot, const std::string& addr) {
  if (!slot) return false;
  if (slot->RawAddress() == addr) return true;
  closeSlot(slot);
  return false;
}

std::string currentAddr(int port) {
  std::string bind;
  bool allowLan;
  {
    std::lock_guard lock(switches().mu);
    bind = switches().bindAddress;
    allowLan = switches().allowLan;
  }
  return genAddr(bind, port, allowLan);
}

// The legacy protocol servers are not part of this build: an enabled one
// only reports that.
Error notBuilt(std::string_view what) { return errorf("the {} server is not part of this build", what); }

}  // namespace

std::string genAddr(const std::string& host, int port, bool allowLan) {
  if (allowLan) {
    if (host == "*") return fmt::format(":{}", port);
    // An IPv6 literal is bracketed: "::1:7890" would not split into host
    // and port again.
    if (host.find(':') != std::string::npos && !host.starts_with('['))
      return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
  }
  return fmt::format("127.0.0.1:{}", port);
}

void SetAllowLan(bool allowLan) {
  std::lock_guard lock(switches().mu);
  switches().allowLan = allowLan;
}

void SetBindAddress(std::string host) {
  std::lock_guard lock(switches().mu);
  switches().bindAddress = std::move(host);
}

bool AllowLan() {
  std::lock_guard lock(switches().mu);
  return switches().allowLan;
}

std::string BindAddress() {
  std::lock_guard lock(switches().mu);
  return switches().bindAddress;
}

void ReCreateHTTP(int port, TunnelPtr tunnel) {
  auto& s = slots();
  std::lock_guard lock(s.httpMu);
  auto addr = currentAddr(port);
  if (keepIfSame(s.http, addr)) return;
  if (portIsZero(addr)) return;
  auto l = http::New(addr, tunnel, {});
  if (!l.ok()) {
    log::Errorln("Start HTTP server error: {}", l.error().Message());
    return;
  }
  s.http = *l;
  log::Infoln("HTTP proxy listening at: {}", s.http->Address());
}

void ReCreateSocks(int port, TunnelPtr tunnel) {
  auto& s = slots();
  std::lock_guard lock(s.socksMu);
  auto addr = currentAddr(port);
  bool tcpSame = keepIfSame(s.socks, addr);
  bool udpSame = keepIfSame(s.socksUDP, addr);
  if (tcpSame && udpSame) return;
  // Halves are recorded only together.
  closeSlot(s.socks);
  closeSlot(s.socksUDP);
  if (portIsZero(addr)) return;
  auto tcp = socks::New(addr, tunnel, {});
  if (!tcp.ok()) {
    log::Errorln("Start SOCKS server error: {}", tcp.error().Message());
    return;
  }
  auto udp = socks::NewUDP(addr, tunnel, {});
  if (!udp.ok()) {
    (void)(*tcp)->Close();
    log::Errorln("Start SOCKS server error: {}", udp.error().Message());
    return;
  }
  s.socks = *tcp;
  s.socksUDP = *udp;
  log::Infoln("SOCKS proxy listening at: {}", s.socks->Address());
}

void ReCreateRedir(int port, TunnelPtr tunnel) {
  auto& s = slots();
  std::lock_guard lock(s.redirMu);
  auto addr = currentAddr(port);
  if (keepIfSame(s.redir, addr)) return;
  if (keepIfSame(s.redirUDP, addr)) return;
  if (portIsZero(addr)) return;
  auto tcp = redir::New(addr, tunnel, {});
  if (!tcp.ok()) {
    log::Errorln("Start Redir server error: {}", tcp.error().Message());
    return;
  }
  s.redir = *tcp;
  auto udp = tproxy::NewUDP(addr, tunnel, {});
  if (!udp.ok())
    log::Warnln("Failed to start Redir UDP Listener: {}", udp.error().Message());
  else
    s.redirUDP = *udp;
  log::Infoln("Redirect proxy listening at: {}", s.redir->Address());
}

void ReCreateTProxy(int port, TunnelPtr tunnel) {
  auto& s = slots();
  std::lock_guard lock(s.tproxyMu);
  auto addr = currentAddr(port);
  if (keepIfSame(s.tproxy, addr)) return;
  if (keepIfSame(s.tproxyUDP, addr)) return;
  if (portIsZero(addr)) return;
  auto tcp = tproxy::New(addr, tunnel, {});
  if (!tcp.ok()) {
    log::Errorln("Start TProxy server error: {}", tcp.error().Message());
    return;
  }
  auto udp = tproxy::NewUDP(addr, tunnel, {});
  if (!udp.ok()) {
    (void)(*tcp)->Close();
    log::Errorln("Start TProxy server error: {}", udp.error().Message());
    return;
  }
  s.tproxy = *tcp;
  s.tproxyUDP = *udp;
  log::Infoln("TProxy server listening at: {}", s.tproxy->Address());
}

void ReCreateMixed(int port, TunnelPtr tunnel) {
  auto& s = slots();
  std::lock_guard lock(s.mixedMu);
  auto addr = currentAddr(port);
  bool tcpSame = keepIfSame(s.mixed, addr);
  bool udpSame = keepIfSame(s.mixedUDP, addr);
  if (tcpSame && udpSame) return;
  closeSlot(s.mixed);
  closeSlot(s.mixedUDP);
  if (portIsZero(addr)) return;
  auto tcp = mixed::New(addr, tunnel, {});
  if (!tcp.ok()) {
    log::Errorln("Start Mixed(http+socks) server error: {}", tcp.error().Message());
    return;
  }
  auto udp = socks::NewUDP(addr, tunnel, {});
  if (!udp.ok()) {
    (void)(*tcp)->Close();
    log::Errorln("Start Mixed(http+socks) server error: {}", udp.error().Message());
    return;
  }
  s.mixed = *tcp;
  s.mixedUDP = *udp;
  log::Infoln("Mixed(http+socks) proxy listening at: {}", s.mixed->Address());
}

void ReCreateShadowSocks(const std::string& shadowSocksConfig, TunnelPtr) {
  auto& s = slots();
  std::lock_guard lock(s.ssMu);
  if (shadowSocksConfig.empty()) return;
  log::Errorln("Start ShadowSocks server error: {}", notBuilt("ShadowSocks").Message());
}

void ReCreateVmess(const std::string& vmessConfig, TunnelPtr) {
  auto& s = slots();
  std::lock_guard lock(s.vmessMu);
  if (vmessConfig.empty()) return;
  log::Errorln("Start Vmess server error: {}", notBuilt("VMess").Message());
}

void ReCreateTuic(const config::TuicServer& tuicConf, TunnelPtr) {
  auto& s = slots();
  std::lock_guard lock(s.tuicMu);
  s.lastTuicConf = tuicConf;
  if (!tuicConf.Enable) return;
  log::Errorln("Start Tuic server error: {}", notBuilt("TUIC").Message());
}

void ReCreateTun(config::Tun tunConf, TunnelPtr) {
  tunConf.Sort();
  auto& s = slots();
  std::lock_guard lock(s.tunMu);
  if (tunConf.Enable) {
    log::Errorln("Start TUN listening error: {}", errorf("the TUN adapter is not part of this build").Message());
    tunConf.Enable = false;
  }
  s.lastTunConf = tunConf;
}

Ports GetPorts() {
  auto& s = slots();
  Ports p;
  {
    std::lock_guard lock(s.httpMu);
    if (s.http) p.Port = portOf(s.http->Address());
  }
  {
    std::lock_guard lock(s.socksMu);
    if (s.socks) p.SocksPort = portOf(s.socks->Address());
  }
  {
    std::lock_guard lock(s.redirMu);
    if (s.redir) p.RedirPort = portOf(s.redir->Address());
  }
  {
    std::lock_guard lock(s.tproxyMu);
    if (s.tproxy) p.TProxyPort = portOf(s.tproxy->Address());
  }
  {
    std::lock_guard lock(s.mixedMu);
    if (s.mixed) p.MixedPort = portOf(s.mixed->Address());
  }
  return p;
}

config::Tun GetTunConf() {
  auto& s = slots();
  std::lock_guard lock(s.tunMu);
  return s.lastTunConf;
}

config::TuicServer GetTuicConf() { return config::TuicServer{}; }

void Cleanup() {
  auto& s = slots();
  std::lock_guard lock(s.tunMu);
}

void StopListener() {
  auto& s = slots();
  {
    std::lock_guard lock(s.socksMu);
    closeSlot(s.socks);
    closeSlot(s.socksUDP);
  }
  {
    std::lock_guard lock(s.httpMu);
    closeSlot(s.http);
  }
  {
    std::lock_guard lock(s.redirMu);
    closeSlot(s.redir);
    closeSlot(s.redirUDP);
  }
  {
    std::lock_guard lock(s.tproxyMu);
    closeSlot(s.tproxy);
    closeSlot(s.tproxyUDP);
  }
  {
    std::lock_guard lock(s.mixedMu);
    closeSlot(s.mixed);
    closeSlot(s.mixedUDP);
  }
}

}  // namespace krav::listener
