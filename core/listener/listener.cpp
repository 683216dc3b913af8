/*
 * Keeps three groups of listeners in process-wide state: single-port slots, named inbound
 * listeners and port forwards. A ReCreate call locks its slot, derives the listen address from the
 * shared switches, compares it or the settings with what runs, and closes the old listener before
 * starting a new one. The two Patch functions do the same for whole collections by comparing the
 * wanted set with the running one. Slot locks are taken one at a time, and the switches lock is
 * held only for short copies inside them, so the order is slot first, switches second. LanAdmits
 * reads the same switches for each client address it judges.
 */
#include "listener/listener.hpp"

#include "common/log/log.hpp"
#include "common/netip.hpp"
#include "listener/config/mux.hpp"
#include "listener/http/server.hpp"
#include "listener/mixed/mixed.hpp"
#include "listener/redir/redir.hpp"
#include "listener/shadowsocks/shadowsocks.hpp"
#include "listener/socks/socks.hpp"
#include "listener/tproxy/tproxy.hpp"
#include "listener/tun/tun.hpp"
#include "listener/tuic/tuic.hpp"
#include "listener/vmess/vmess.hpp"

#include <charconv>
#include <memory>
#include <mutex>

namespace krav::listener {

namespace {

// Both values are read and written under mu. They are kept apart from the slots so that a setter
// need not wait for a listener that is being started.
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
  // Guards http alone, so a slow start of one kind does not hold up the others. The same pairing
  // of lock and fields repeats below.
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
  tun::ListenerPtr tun;
  // Holds the sorted settings of the latest ReCreateTun, with Enable cleared if the start failed.
  // It outlives the listener, which lets GetTunConf answer while the slot is empty.
  config::Tun lastTunConf;

  std::mutex ssMu;
  shadowsocks::ListenerPtr ss;
  std::mutex vmessMu;
  vmess::ListenerPtr vmess;
  std::mutex tuicMu;
  tuic::ListenerPtr tuic;
  config::TuicServer lastTuicConf;
};

Slots& slots() {
  static Slots s;
  return s;
}

// Decides whether a port is switched off. An address that does not split counts as off too, so
// ":0" and malformed text both give true, while ":7890" gives false.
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

// Closes and forgets a listener; an empty slot is left alone, so callers need no check of their
// own. A close error is dropped, and the slot ends up empty either way.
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

// Copies both switches under one lock and formats after releasing it. Callers already hold a slot
// lock, so code holding the switches lock must not go on to take a slot lock.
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

// Does not move running single-port listeners; they pick up the value at their next ReCreate call.
// LanAdmitsIP reads it for each check, so there it counts at once.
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
  // Both halves are checked into variables first. Joining the calls with && would skip the second
  // one and could leave its old listener open.
  bool tcpSame = keepIfSame(s.socks, addr);
  bool udpSame = keepIfSame(s.socksUDP, addr);
  if (tcpSame && udpSame) return;
  // Halves are recorded only together.
  closeSlot(s.socks);
  // keepIfSame has closed any half whose address changed; these calls also remove a half that
  // matched while its partner was missing, since the pair is started afresh below.
  closeSlot(s.socksUDP);
  if (portIsZero(addr)) return;
  auto tcp = socks::New(addr, tunnel, {});
  if (!tcp.ok()) {
    log::Errorln("Start SOCKS server error: {}", tcp.error().Message());
    return;
  }
  // The UDP half binds the same address as the TCP half. If it fails, the TCP listener just opened
  // is closed again and neither slot is filled.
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
  // On a changed address the first call closes the TCP half and the second the UDP half, before
  // the new pair binds.
  if (keepIfSame(s.redir, addr)) return;
  if (keepIfSame(s.redirUDP, addr)) return;
  if (portIsZero(addr)) return;
  auto tcp = redir::New(addr, tunnel, {});
  if (!tcp.ok()) {
    log::Errorln("Start Redir server error: {}", tcp.error().Message());
    return;
  }
  // Recorded before the UDP attempt, because here the TCP half may run alone: a UDP failure is
  // only a warning. ReCreateTProxy treats the same failure as fatal for both halves.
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
  // Unlike in ReCreateRedir, both halves must start. Nothing is stored until then, so a failure
  // leaves both slots empty.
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
  // Follows the same pair rule as ReCreateSocks: both halves are checked, and unless both match
  // they are replaced together. The UDP side is a plain SOCKS UDP listener on the mixed port.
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

// Builds complete settings from the URL first and compares them afterwards. Text that does not
// parse leaves the settings at their defaults, which then go through the same comparison.
void ReCreateShadowSocks(const std::string& shadowSocksConfig, TunnelPtr tunnel) {
  auto& s = slots();
  std::lock_guard lock(s.ssMu);
  config::ShadowsocksServer settings;
  if (auto u = shadowsocks::ParseSSURL(shadowSocksConfig); u.ok()) {
    settings.Enable = !shadowSocksConfig.empty();
    settings.Listen = u->Address;
    // An empty host listens as the other single ports do, not on every
    // interface.
    if (auto hp = SplitHostPort(u->Address); hp.ok() && hp->first.empty()) settings.Listen = currentAddr(portOf(u->Address));
    settings.Password = u->Password;
    settings.Cipher = u->Cipher;
    settings.Udp = true;
  }
  if (s.ss) {
    // Compares serialized settings after Listen was rewritten, so a change of the switches counts
    // as a change of this listener even when the URL is the same.
    if (s.ss->Config() == config::RecordJSON(settings)) return;
    closeSlot(s.ss);
  }
  if (!settings.Enable) return;
  auto l = shadowsocks::Listener::New(std::move(tunnel), {}, std::move(settings));
  if (!l.ok()) {
    log::Errorln("Start ShadowSocks server error: {}", l.error().Message());
    return;
  }
  s.ss = *l;
  for (const auto& a : s.ss->AddrList())
    if (a) log::Infoln("ShadowSocks proxy listening at: {}", a->String());
}

// Works like ReCreateShadowSocks, including the rewrite of an empty host through currentAddr, but
// the URL supplies a single user in place of a password and cipher.
void ReCreateVmess(const std::string& vmessConfig, TunnelPtr tunnel) {
  auto& s = slots();
  std::lock_guard lock(s.vmessMu);
  config::VmessServer settings;
  if (auto u = vmess::ParseVmessURL(vmessConfig); u.ok()) {
    settings.Enable = !vmessConfig.empty();
    settings.Listen = u->Address;
    // An empty host listens as the other single ports do.
    if (auto hp = SplitHostPort(u->Address); hp.ok() && hp->first.empty()) settings.Listen = currentAddr(portOf(u->Address));
    settings.Users = {{u->Username, u->UUID, 1}};
  }
  if (s.vmess) {
    if (s.vmess->Config() == config::RecordJSON(settings)) return;
    closeSlot(s.vmess);
  }
  if (!settings.Enable) return;
  auto l = vmess::Listener::New(std::move(tunnel), {}, std::move(settings));
  if (!l.ok()) {
    log::Errorln("Start Vmess server error: {}", l.error().Message());
    return;
  }
  s.vmess = *l;
  for (const auto& a : s.vmess->AddrList())
    if (a) log::Infoln("Vmess proxy listening at: {}", a->String());
}

void ReCreateTuic(const config::TuicServer& tuicConf, TunnelPtr tunnel) {
  auto& s = slots();
  std::lock_guard lock(s.tuicMu);
  // The remembered settings are consulted only while a listener runs. After a failed start or
  // StopListener the slot is empty, so an identical call starts the server again.
  if (s.tuic) {
    if (tuicConf == s.lastTuicConf) return;
    closeSlot(s.tuic);
  }
  s.lastTuicConf = tuicConf;
  if (!tuicConf.Enable) return;
  // No additions: the section's flows keep the default private-destination
  // refusal.
  auto l = tuic::Listener::New(std::move(tunnel), {}, tuicConf);
  if (!l.ok()) {
    log::Errorln("Start Tuic server error: {}", l.error().Message());
    return;
  }
  s.tuic = *l;
  for (const auto& a : s.tuic->AddrList())
    if (a) log::Infoln("Tuic proxy listening at: {}", a->String());
}

void ReCreateTun(config::Tun tunConf, TunnelPtr tunnel) {
  // Sorting comes before the comparison, so Equal sees two sorted records, as lastTunConf is
  // stored from this copy too.
  tunConf.Sort();
  auto& s = slots();
  std::lock_guard lock(s.tunMu);
  if (s.tun && tunConf.Equal(s.lastTunConf)) {
    // Equal settings keep the adapter in place and only notify it of the reload.
    s.tun->OnReload();
    s.lastTunConf = tunConf;
    return;
  }
  // The old adapter is closed before the new one is created, and also when the new settings have
  // Enable off.
  closeSlot(s.tun);
  if (tunConf.Enable) {
    auto l = tun::Listener::New(tunConf, std::move(tunnel), {});
    if (!l.ok()) {
      log::Errorln("Start TUN listening error: {}", l.error().Message());
      // Clears the flag in the stored copy, so GetTunConf reports the TUN as disabled after a
      // failed start.
      tunConf.Enable = false;
    } else {
      s.tun = *l;
      log::Infoln("[TUN] Tun adapter listening at: {}", s.tun->Address());
    }
  }
  s.lastTunConf = tunConf;
}

// Reads the port from the address of each running listener; an empty slot leaves its field at 0.
// The locks are taken one after another, so the result is no snapshot of a single moment, and a
// slot being recreated makes this call wait.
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
  {
    std::lock_guard lock(s.ssMu);
    if (s.ss) p.ShadowSocksConfig = s.ss->Config();
  }
  return p;
}

config::Tun GetTunConf() {
  auto& s = slots();
  std::lock_guard lock(s.tunMu);
  if (s.tun) return s.tun->Config();
  return s.lastTunConf;
}

config::TuicServer GetTuicConf() { return config::TuicServer{}; }

// Leaves lastTunConf as it was, so GetTunConf goes on returning the last settings after the close.
void Cleanup() {
  auto& s = slots();
  std::lock_guard lock(s.tunMu);
  closeSlot(s.tun);
}

// Takes each lock in its own block, so no two slots are locked together. Named inbound listeners
// and port forwards are not touched.
void StopListener() {
  auto& s = slots();
  {
    std::lock_guard lock(s.ssMu);
    closeSlot(s.ss);
  }
  {
    std::lock_guard lock(s.vmessMu);
    closeSlot(s.vmess);
  }
  {
    std::lock_guard lock(s.tuicMu);
    closeSlot(s.tuic);
  }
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
  {
    std::lock_guard lock(s.tunMu);
    closeSlot(s.tun);
  }
}

}  // namespace krav::listener

// ---------------------------------------------------------------------------
// Configured listeners and port forwards

#include "adapter/inbound/access.hpp"
#include "listener/tunnel/tunnel.hpp"

#include <set>
#include <tuple>

namespace krav::listener {

bool LanAdmitsIP(const IpAddr& raw) {
  IpAddr ip = raw.Unmap();
  if (!ip.IsValid()) return false;
  if (!AllowLan()) return ip.IsLoopback();
  auto allowed = adapter::inbound::AllowedIPs();
  auto disallowed = adapter::inbound::DisAllowedIPs();
  bool in = false;
  if (allowed)
    for (const auto& p : *allowed)
      if (p.Contains(ip)) in = true;
  if (!in) return false;
  if (disallowed)
    for (const auto& p : *disallowed)
      if (p.Contains(ip)) return false;
  return true;
}

// Uses the typed address if there is one and otherwise parses the text form. A host name is
// refused rather than resolved.
bool LanAdmits(const AddrPtr& remote) {
  if (!remote) return false;
  if (auto ap = remote->GetAddrPort()) return LanAdmitsIP(ap->addr);
  auto hp = SplitHostPort(remote->String());
  if (!hp.ok()) return false;
  auto ip = IpAddr::Parse(hp->first);
  return ip.ok() && LanAdmitsIP(*ip);
}

namespace {

struct Named {
  std::mutex mu;
  std::map<std::string, InboundListenerPtr> running;
};

Named& named() {
  static Named n;
  return n;
}

// A missing config on either side counts as different, which makes the caller restart the
// listener.
bool sameSettings(const InboundListenerPtr& a, const InboundListenerPtr& b) {
  auto ca = a->Config();
  auto cb = b->Config();
  return ca && cb && ca->Equal(*cb);
}

// TCP and UDP have separate maps because keyOf leaves out the network; one entry with both
// networks has the same key in each. A forward and its item are added and removed together under
// mu.
struct Forwards {
  std::mutex mu;
  std::map<std::string, tunnel::ListenerPtr> tcp;
  std::map<std::string, tunnel::PacketConnPtr> udp;
  // The texts each forward was made from, by key.
  std::map<std::string, std::tuple<std::string, std::string, std::string>> tcpItems, udpItems;
};

Forwards& forwards() {
  static Forwards f;
  return f;
}

using Item = std::tuple<std::string, std::string, std::string, std::string>;  // network, address, target, proxy

std::string keyOf(const Item& i) {
  return fmt::format("{}/{}/{}", std::get<1>(i), std::get<2>(i), std::get<3>(i));
}

}  // namespace

void PatchInboundListeners(const std::map<std::string, InboundListenerPtr>& listeners, TunnelPtr tunnel,
                           bool dropOld) {
  auto& n = named();
  std::lock_guard lock(n.mu);
  for (const auto& [name, l] : listeners) {
    // A null entry starts nothing, but its name still counts as listed in the dropOld pass, so a
    // running listener of that name stays.
    if (!l) continue;
    auto it = n.running.find(name);
    if (it != n.running.end()) {
      // The running object stays and the new one is not stored. Otherwise the old listener is
      // closed before the new one listens, as both may want the same address.
      if (sameSettings(it->second, l)) continue;
      (void)it->second->Close();
      n.running.erase(it);
    }
    if (Error err = l->Listen(tunnel)) {
      log::Errorln("Listener {} listen err: {}", name, err.Message());
      continue;
    }
    n.running[name] = l;
  }
  if (!dropOld) return;
  for (auto it = n.running.begin(); it != n.running.end();) {
    if (listeners.count(it->first)) {
      ++it;
      continue;
    }
    (void)it->second->Close();
    it = n.running.erase(it);
  }
}

std::map<std::string, std::string> InboundListenerAddresses() {
  auto& n = named();
  std::lock_guard lock(n.mu);
  std::map<std::string, std::string> out;
  for (const auto& [name, l] : n.running) out[name] = l->Address();
  return out;
}

void PatchTunnel(const std::vector<ForwardEntry>& tunnels, TunnelPtr tunnel) {
  auto& f = forwards();
  std::lock_guard lock(f.mu);
  std::set<Item> running;
  // Rebuilds the running forwards as items with their network, so they can be compared directly
  // with the configured ones.
  for (const auto& [key, t] : f.tcpItems) running.insert({"tcp", std::get<0>(t), std::get<1>(t), std::get<2>(t)});
  for (const auto& [key, t] : f.udpItems) running.insert({"udp", std::get<0>(t), std::get<1>(t), std::get<2>(t)});
  // The vector keeps the order of the list for starting; the set serves the lookups while closing.
  std::vector<Item> configured;
  std::set<Item> configuredSet;
  // An entry with the networks "tcp" and "udp" becomes two items, each started and closed
  // independently.
  for (const auto& e : tunnels)
    for (const auto& network : e.Network) {
      // A network other than "tcp" runs as a UDP forward; keep the item
      // under that name so the next patch finds it again.
      Item item{network == "tcp" ? "tcp" : "udp", e.Address, e.Target, e.Proxy};
      configured.push_back(item);
      configuredSet.insert(item);
    }
  // Closing comes before starting. If an entry keeps its address but gets a new target, it is a
  // different item, and the old forward must give up the address first.
  for (const auto& item : running) {
    if (configuredSet.count(item)) continue;
    std::string key = keyOf(item);
    if (std::get<0>(item) == "tcp") {
      if (auto it = f.tcp.find(key); it != f.tcp.end()) (void)it->second->Close();
      f.tcp.erase(key);
      f.tcpItems.erase(key);
    } else {
      if (auto it = f.udp.find(key); it != f.udp.end()) (void)it->second->Close();
      f.udp.erase(key);
      f.udpItems.erase(key);
    }
  }
  for (const auto& item : configured) {
    if (running.count(item)) continue;
    const auto& [network, address, target, proxy] = item;
    std::string key = keyOf(item);
    if (network == "tcp") {
      auto l = tunnel::New(address, target, proxy, tunnel, {});
      if (!l.ok()) {
        log::Errorln("Start tunnel {} error: {}", target, l.error().Message());
        continue;
      }
      f.tcp[key] = *l;
      f.tcpItems[key] = {address, target, proxy};
      log::Infoln("Tunnel(tcp/{}) proxy {} listening at: {}", target, proxy, (*l)->Address());
    } else {
      auto l = tunnel::NewUDP(address, target, proxy, tunnel, {});
      if (!l.ok()) {
        log::Errorln("Start tunnel {} error: {}", target, l.error().Message());
        continue;
      }
      f.udp[key] = *l;
      f.udpItems[key] = {address, target, proxy};
      log::Infoln("Tunnel(udp/{}) proxy {} listening at: {}", target, proxy, (*l)->Address());
    }
    // Makes a repeated entry start only once. A failed item skips this step and is not recorded,
    // so the next PatchTunnel call tries it again.
    running.insert(item);
  }
}

}  // namespace krav::listener
