/*
 * Holds the process-wide resolver settings in atomic slots, written by setters and read by getters
 * without a lock. Some values live in the dialer, and their accessors here forward to it. The two
 * functions at the end load the main and the system resolver and start a task for each one that is
 * set. Each slot is atomic alone, so a reader may see one new and one old value while several are
 * being replaced.
 */
#include "component/resolver/resolver.hpp"

#include "common/async.hpp"
#include "common/atomic/shared_ptr.hpp"

#include <atomic>

namespace krav::component::resolver {

namespace {

struct Slots {
  std::atomic<bool> ip4p{false};
  std::atomic<bool> useSystemHosts{false};
  atomic::SharedPtrOf<MainResolverPtr> main;
  atomic::SharedPtrOf<EnhancerPtr> mapper;
  atomic::SharedPtrOf<ServicePtr> service;
  atomic::SharedPtrOf<ResolverPtr> direct;
  atomic::SharedPtrOf<MainResolverPtr> system;
};

Slots& Globals() {
  // Never freed, so code that runs during static destruction still finds valid slots.
  static Slots& s = *new Slots();
  return s;
}

// Takes the pointer by value: the coroutine frame keeps the resolver alive even when its slot is
// replaced before the task runs.
awaitable<void> resetOne(MainResolverPtr r) {
  r->ResetConnection();
  co_return;
}

awaitable<void> clearOne(MainResolverPtr r) {
  r->ClearCache();
  co_return;
}

}  // namespace

// One switch: the dialer's system lookup reads the same value.
void SetDisableIPv6(bool disabled) { dialer::SetIPv6(!disabled); }
bool DisableIPv6() { return !dialer::IPv6Enabled(); }

void SetIP4PEnable(bool enabled) {
  // Kept here for IP4PEnable() and passed on to the dialer; the two writes are separate steps, so
  // they can differ for a moment.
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
namespace {
atomic::SharedPtr<DnsRelay>& relaySlot() {
  static atomic::SharedPtr<DnsRelay> slot;
  return slot;
}
}  // namespace
void SetDnsRelay(DnsRelayPtr relay) { relaySlot().store(std::move(relay)); }
DnsRelayPtr DefaultDnsRelay() { return relaySlot().load(); }

void SetDefaultService(ServicePtr service) { Globals().service.store(std::move(service)); }
ServicePtr DefaultService() { return Globals().service.load(); }
void SetProxyServerHostResolver(ResolverPtr resolver) { dialer::SetProxyServerHostResolver(std::move(resolver)); }
ResolverPtr ProxyServerHostResolver() { return dialer::ProxyServerHostResolver(); }
void SetDirectHostResolver(ResolverPtr resolver) { Globals().direct.store(std::move(resolver)); }
ResolverPtr DirectHostResolver() { return Globals().direct.load(); }

void SetSystemResolver(MainResolverPtr resolver) { Globals().system.store(std::move(resolver)); }
MainResolverPtr SystemResolver() { return Globals().system.load(); }

void ResetConnection() {
  // Loaded once into a local, so the null test and the task use the same object even if a setter
  // runs in between.
  if (auto main = DefaultResolver()) Spawn(resetOne(main), "resolver-reset");
  if (auto system = SystemResolver()) Spawn(resetOne(system), "resolver-reset");
}

void ClearCache() {
  if (auto main = DefaultResolver()) Spawn(clearOne(main), "resolver-clear");
  if (auto system = SystemResolver()) Spawn(clearOne(system), "resolver-clear");
}

}  // namespace krav::component::resolver
