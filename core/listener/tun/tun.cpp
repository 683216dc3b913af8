/*
 * Brings up a TUN listener from its configuration and takes it down again. Listener::New first
 * turns the options into device settings and a handler, then starts the route monitor, the device
 * and the packet stack in that order, storing each in the listener as soon as it exists so that
 * Close can undo a partly finished start. The interface finder, when auto detection is on, sits in
 * a process-wide dialer slot and names an outgoing interface other than the tunnel, so that the
 * program's own connections do not loop back into it.
 */
#include "listener/tun/tun.hpp"

#include "common/log/log.hpp"
#include "component/dialer/dialer.hpp"
#include "component/iface/iface.hpp"
#include "dns/facade.hpp"
#include "listener/tun/device.hpp"
#include "listener/tun/handler.hpp"
#include "listener/tun/options.hpp"
#include "listener/tun/range.hpp"
#include "listener/tun/stack.hpp"

#include <chrono>
#include <cstdlib>

namespace krav::listener::tun {

namespace {

// Prefixes are separated by single spaces inside brackets, and an empty list gives "[]".
std::string prefixList(const std::vector<IpPrefix>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i].String();
  }
  return out + "]";
}

// Only the six spellings below count as true; an unset variable, "yes" or "tRUE" all give false.
bool envTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace

// The interface table is asked first, as it can answer for this very destination; the monitor's
// default is the fallback, and an empty string means that neither knows one.
std::string DialerInterfaceFinder::DefaultInterfaceName(const IpAddr& destination) const {
  if (auto i = component::iface::ResolveInterfaceByAddr(destination); i.ok()) return (*i)->Name;
  if (monitor_) return monitor_->DefaultInterface();
  return "";
}

// Tries the destination itself, then the unspecified IPv4 and IPv6 addresses, and takes the first
// name that is neither empty nor the tunnel's own. When all three fail it returns an invalid name
// instead of an empty one, so callers must not read the result as "no binding needed".
std::string DialerInterfaceFinder::FindInterfaceName(const IpAddr& destination) {
  const std::string asked = destination.String();
  for (const IpAddr& candidate : {destination, IpAddr::V4(0, 0, 0, 0), IpAddr::V6({})}) {
    std::string name = DefaultInterfaceName(candidate);
    if (name == tunName_) {
      log::Warnln("[TUN] Auto detect interface for {} get same name with tun", asked);
      continue;
    }
    if (name.empty() || name == "<nil>") {
      log::Warnln("[TUN] Auto detect interface for {} get empty name.", asked);
      continue;
    }
    log::Debugln("[TUN] Auto detect interface for {} --> {}", asked, name);
    return name;
  }
  log::Warnln("[TUN] Auto detect interface for {} failed, return '<invalid>' to avoid lookback", asked);
  return component::iface::kInvalidInterfaceName;
}

Result<std::shared_ptr<Listener>> Listener::New(config::Tun options, TunnelPtr tunnel,
                                                adapter::inbound::Additions additions) {
  if (additions.empty())
    additions = {adapter::inbound::WithInName("DEFAULT-TUN"), adapter::inbound::WithSpecialRules("")};
  // Forced off before the options are stored in the listener, so the kept copy agrees with the
  // "auto redir: false" of the address string.
  options.AutoRedirect = false;
  if (options.FileDescriptor == 0 && options.Device.empty()) options.Device = kDefaultTunName;
  if (options.FileDescriptor > 0)
    log::Warnln("[TUN] get tun name failed for fd {}, fallback to use tun interface name {}", options.FileDescriptor,
                options.Device);
  const std::string tunName = options.Device;

  DeviceOptions dev;
  dev.Name = tunName;
  // Off by default: one packet per read and write, as a device without
  // the offloads.
  dev.Offload = options.GSO;
  // Sorts by the family of each address, not by the list it came from: an IPv6 prefix written in
  // the Inet4 list still ends up among the IPv6 routes.
  auto split = [](std::vector<IpPrefix>& v4, std::vector<IpPrefix>& v6,
                  std::initializer_list<const std::vector<IpPrefix>*> lists) {
    for (const auto* l : lists)
      for (const auto& p : *l) (p.Addr().Is4() ? v4 : v6).push_back(p);
  };
  split(dev.Inet4Routes, dev.Inet6Routes,
        {&options.RouteAddress, &options.Inet4RouteAddress, &options.Inet6RouteAddress});
  split(dev.Inet4Exclude, dev.Inet6Exclude,
        {&options.RouteExcludeAddress, &options.Inet4RouteExcludeAddress, &options.Inet6RouteExcludeAddress});

  // Single ids become ranges of one, so 1000 is stored as {1000, 1000}, and share one list with
  // the parsed ranges. The same pattern serves the excluded ids and ports below.
  for (uint32_t id : options.IncludeUID) dev.IncludeUID.push_back({id, id});
  auto inc = parseRange(std::move(dev.IncludeUID), options.IncludeUIDRange);
  if (!inc.ok()) return wrapf(inc.error(), "parse include_uid_range: {}", inc.error());
  dev.IncludeUID = std::move(*inc);
  for (uint32_t id : options.ExcludeUID) dev.ExcludeUID.push_back({id, id});
  auto exc = parseRange(std::move(dev.ExcludeUID), options.ExcludeUIDRange);
  if (!exc.ok()) return wrapf(exc.error(), "parse exclude_uid_range: {}", exc.error());
  dev.ExcludeUID = std::move(*exc);
  for (uint16_t p : options.ExcludeSrcPort) dev.ExcludeSrcPort.push_back({p, p});
  auto sp = parseRange(std::move(dev.ExcludeSrcPort), options.ExcludeSrcPortRange);
  if (!sp.ok()) return wrapf(sp.error(), "parse exclude_src_port_range: {}", sp.error());
  dev.ExcludeSrcPort = std::move(*sp);
  for (uint16_t p : options.ExcludeDstPort) dev.ExcludeDstPort.push_back({p, p});
  auto dp = parseRange(std::move(dev.ExcludeDstPort), options.ExcludeDstPortRange);
  if (!dp.ok()) return wrapf(dp.error(), "parse exclude_dst_port_range: {}", dp.error());
  dev.ExcludeDstPort = std::move(*dp);

  // Hardware addresses have no meaning here; they are still checked.
  for (const auto& m : options.IncludeMACAddress)
    if (auto r = ParseMAC(m); !r.ok()) return wrapf(r.error(), "parse include_mac_address: {}", r.error());
  for (const auto& m : options.ExcludeMACAddress)
    if (auto r = ParseMAC(m); !r.ok()) return wrapf(r.error(), "parse exclude_mac_address: {}", r.error());

  ListenerHandler::Options ho;
  std::vector<std::string> dnsServerIp;
  for (const auto& entry : options.DNSHijack) {
    auto ap = ParseDnsHijack(entry);
    if (!ap.ok()) return ap.error();
    ho.DnsAddrPorts.push_back(*ap);
  }
  for (const auto* list : {&options.Inet4Address, &options.Inet6Address})
    for (const auto& p : *list) {
      ho.DnsAddrPorts.push_back({p.Addr(), 53});
      dnsServerIp.push_back(p.Addr().String());
    }
  ho.Inet4Address = options.Inet4Address;
  ho.Inet6Address = options.Inet6Address;
  ho.DisableICMPForwarding = options.DisableICMPForwarding;

  auto inner = sing::NewListenerHandler({tunnel, Type::TUN, additions});
  if (!inner.ok()) return inner.error();
  auto l = std::shared_ptr<Listener>(new Listener());
  l->options_ = options;
  l->handler_ = std::make_shared<ListenerHandler>((*inner)->Config(), std::move(ho));
  l->tunName_ = tunName;
  // From here on every failure must leave through this helper, which closes whatever the listener
  // already holds; the error from Close is dropped in favour of the one that caused it.
  auto fail = [&l](Error e) -> Result<std::shared_ptr<Listener>> {
    (void)l->Close();
    return e;
  };

  if (options.AutoRoute || options.AutoDetectInterface) {
    (void)envTrue("DISABLE_OVERRIDE_ANDROID_VPN");  // no Android VPN to override here
    // The callback captures nothing of the listener, so it does not depend on its lifetime. Cached
    // interfaces and DNS connections are reset on loss as well as on change, since both may refer
    // to the old route.
    auto monitor = RouteMonitor::Start(tunName, [](const std::string& name) {
      if (name.empty()) {
        log::Errorln("[TUN] default interface lost by monitor");
      } else {
        log::Warnln("[TUN] default interface changed by monitor, => {}", name);
      }
      component::iface::FlushCache();
      dns::ResetConnection();
    });
    if (!monitor.ok()) return fail(wrapf(monitor.error(), "start DefaultInterfaceMonitor: {}", monitor.error()));
    l->defaultInterfaceMonitor_ = *monitor;
    if (options.AutoDetectInterface) {
      auto finder = std::make_shared<DialerInterfaceFinder>(tunName, l->defaultInterfaceMonitor_);
      l->cDialerInterfaceFinder_ = finder;
      // The slot takes a finder only while empty, so a second auto-detecting listener fails here.
      // Its cleanup swaps out only its own finder and leaves the first listener's in place.
      if (!component::dialer::defaultInterfaceFinder.CompareAndSwap(nullptr, finder))
        return fail(errorf("not allowed two tun listener using auto-detect-interface"));
    }
  }

  dev.Inet4Address = options.Inet4Address;
  dev.Inet6Address = options.Inet6Address;
  // Zero stands for "not set" here and in the table and rule indexes below. Later steps must use
  // dev.MTU, as options.MTU may still be zero.
  dev.MTU = options.MTU == 0 ? 9000 : options.MTU;
  dev.AutoRoute = options.AutoRoute;
  dev.StrictRoute = options.StrictRoute;
  dev.TableIndex = options.IPRoute2TableIndex == 0 ? 2022 : options.IPRoute2TableIndex;
  dev.RuleIndex = options.IPRoute2RuleIndex == 0 ? 9000 : options.IPRoute2RuleIndex;
  dev.IncludeInterface = options.IncludeInterface;
  dev.ExcludeInterface = options.ExcludeInterface;
  dev.FileDescriptor = options.FileDescriptor;

  // Placeholder error, overwritten by the first attempt.
  Result<std::unique_ptr<Device>> device = errorf("no attempt");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto started = std::chrono::steady_clock::now();
    device = Device::Open(dev);
    // Only slow failures are retried: an error after 20 ms ends the loop at once, while errors
    // that each take 1.5 s use all three attempts and log two warnings.
    if (device.ok() || std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) break;
    if (attempt < 3) log::Warnln("Start Tun interface timeout: {} [retrying {}/{}]", device.error().Message(), attempt, 3);
  }
  if (!device.ok()) return fail(wrapf(device.error(), "configure tun interface: {}", device.error()));
  l->tunIf_ = std::move(*device);
  // Set only now, right before the blacklist call, so that a start that failed earlier does not
  // make Close remove entries it never added.
  l->dnsServerIp_ = dnsServerIp;
  dns::AddSystemDnsBlacklist(dnsServerIp);

  StackOptions so;
  so.Name = std::string(String(options.Stack));
  so.MTU = dev.MTU;
  so.UDPTimeout = std::chrono::seconds(options.UDPTimeout > 0 ? options.UDPTimeout : 300);
  so.EndpointIndependentNat = options.EndpointIndependentNat;
  if (so.Name == "unknown") return fail(errorf("unknown stack: {}", so.Name));
  // The stack gets just the first prefix of each family, or a default-constructed one if there is
  // none; the device and the handler get the full lists.
  IpPrefix in4 = options.Inet4Address.empty() ? IpPrefix() : options.Inet4Address.front();
  IpPrefix in6 = options.Inet6Address.empty() ? IpPrefix() : options.Inet6Address.front();
  auto stack = Stack::Start(*l->tunIf_, l->handler_, so, in4, in6);
  if (!stack.ok()) return fail(stack.error());
  l->tunStack_ = *stack;

  if (!options.AutoDetectInterface) dns::ResetConnection();

  std::string name = tunName;
  // For example, name "tun0" with descriptor 7 is shown as "tun0(fd=7)".
  if (options.FileDescriptor != 0) name = fmt::format("{}(fd={})", tunName, options.FileDescriptor);
  l->addrStr_ = fmt::format("{}({},{}), mtu: {}, auto route: {}, auto redir: {}, ip stack: {}", name,
                            prefixList(options.Inet4Address), prefixList(options.Inet6Address), dev.MTU,
                            options.AutoRoute, false, so.Name);
  return l;
}

Listener::~Listener() { (void)Close(); }

size_t Listener::UdpFlows() const { return tunStack_ ? tunStack_->UdpFlows() : 0; }

// Puts the finder back if the slot has been emptied; a finder already there, this one or another,
// stays.
void Listener::OnReload() {
  if (cDialerInterfaceFinder_) (void)component::dialer::defaultInterfaceFinder.CompareAndSwap(nullptr, cDialerInterfaceFinder_);
}

// Runs once: later calls, including the destructor's, return success even if the first reported
// errors. Members may be null, as New also calls this after a partial start.
Error Listener::Close() {
  if (closed_) return {};
  closed_ = true;
  if (!dnsServerIp_.empty()) dns::RemoveSystemDnsBlacklist(dnsServerIp_);
  if (cDialerInterfaceFinder_) {
    component::iface::InterfaceFinderPtr mine = cDialerInterfaceFinder_;
    (void)component::dialer::defaultInterfaceFinder.CompareAndSwap(mine, nullptr);
  }
  // Errors are collected so that one failed close does not keep the rest open. The stack goes
  // before the device because it works on the device's descriptor.
  std::vector<Error> errs;
  if (tunStack_)
    if (Error e = tunStack_->Close()) errs.push_back(e);
  if (tunIf_)
    if (Error e = tunIf_->Close()) errs.push_back(e);
  if (defaultInterfaceMonitor_)
    if (Error e = defaultInterfaceMonitor_->Close()) errs.push_back(e);
  return Error::Join(errs);
}

}  // namespace krav::listener::tun
