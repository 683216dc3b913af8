#include "component/resolver/resolver.hpp"

#include "common/async.hpp"

#include <atomic>

namespace krav::component::resolver {

namespace {

struct Slots {
  std::atomic<bool> ip4p{false};
  std::atomic<bool> useSystemHosts{true};
  std::atomic<MainResolverPtr> main;
  std::atomic<EnhancerPtr> mapper;
  std::atomic<ServicePtr> service;
  std::atomic<ResolverPtr> direct;
};

Slots& Globals() {
  static Slots& s = *new Slots();
  return s;
}

awaitable<void> resetOne(MainResolverPtr r) {
  r->ResetConnection();
  co_return;
}

}  // namespace

// One switch: the dialer's system lookup reads the same value.
void SetDisableIPv6(bool disabled) { dialer::SetIPv6(!disabled); }
bool DisableIPv6() { return !dialer::IPv6Enabled(); }

void SetIP4PEnable(bool enabled) {
  Globals().ip4p.store(enabled);
  dialer::SetIP4PConvert(enabled);
}
bool IP4PEnable() { return Globals().ip4p.load(); }

void SetUseSystemHosts(bool use) { Globals().useSystemHosts.store(use); }
bool UseSystemHosts() { return Globals().useSystemHosts.load(); }

void SetDefaultResolver(MainResolverPtr resolver) { Globals().main.store(std::move(resolver)); }
MainResolverPtr DefaultResolver() { return Globals().main.load(); }
void SetDefaultHostMapper(EnhancerPtr mapper) { Globals().mapper.store(std::move(mapper)); }
EnhancerPtr DefaultHostMapper() { return Globals().mapper.load(); }
void SetDefaultService(ServicePtr service) { Globals().service.store(std::move(service)); }
ServicePtr DefaultService() { return Globals().service.load(); }
void SetProxyServerHostResolver(ResolverPtr resolver) { dialer::SetProxyServerHostResolver(std::move(resolver)); }
ResolverPtr ProxyServerHostResolver() { return dialer::ProxyServerHostResolver(); }
void SetDirectHostResolver(ResolverPtr resolver) { Globals().direct.store(std::move(resolver)); }
ResolverPtr DirectHostResolver() { return Globals().direct.load(); }

void ResetConnection() {
  if (auto main = DefaultResolver()) Spawn(resetOne(main), "resolver-reset");
  auto proxy = std::dynamic_pointer_cast<Resolver>(ProxyServerHostResolver());
  if (proxy && proxy != DefaultResolver()) Spawn(resetOne(proxy), "resolver-reset");
}

}  // namespace krav::component::resolver
