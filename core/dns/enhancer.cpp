/*
 * Builds the DNS enhancer for one configuration and answers from its pools and mapping whether an
 * address is fake and which name it stands for. NewEnhancer leaves the pools and the mapping null
 * in Normal mode, so the methods test each pointer before use. When a configuration is replaced,
 * PatchFrom is called on the new object to take in the old one's contents.
 */
#include "dns/enhancer.hpp"

#include "common/error.hpp"

#include <string>

namespace krav::dns {

namespace {
// The gateway and the broadcast address lie inside the prefix but are never handed out to a name,
// so they don't count as fake.
bool fakeIn(const fakeip::PoolPtr& pool, const IpAddr& ip) {
  return pool && pool->IPNet().Contains(ip) && ip != pool->Gateway() && ip != pool->Broadcast();
}
}  // namespace

ResolverEnhancerPtr NewEnhancer(const EnhancerOptions& cfg) {
  auto e = std::make_shared<ResolverEnhancer>();
  e->ipv6 = cfg.IPv6;
  e->mode = cfg.Mode;
  e->useHosts = cfg.UseHosts;
  if (cfg.Mode != DNSMode::Normal) {
    e->fakeIPPool = cfg.Pool;
    if (cfg.IPv6) e->fakeIPPool6 = cfg.Pool6;
    e->fakeIPSkipper = cfg.FakeIPSkipper;
    // A TTL of zero or less becomes 1.
    e->fakeIPTTL = cfg.FakeIPTTL > 0 ? cfg.FakeIPTTL : 1;
    e->mapping = std::make_shared<ResolverEnhancer::Mapping>(lru::WithSize(4096));
  }
  return e;
}

bool ResolverEnhancer::MappingEnabled() const { return mode == DNSMode::FakeIP || mode == DNSMode::RedirHost; }

bool ResolverEnhancer::IsFakeIP(const IpAddr& ip) const {
  if (mode != DNSMode::FakeIP) return false;
  return fakeIn(fakeIPPool, ip) || fakeIn(fakeIPPool6, ip);
}

bool ResolverEnhancer::IsFakeBroadcastIP(const IpAddr& ip) const {
  if (mode != DNSMode::FakeIP) return false;
  return (fakeIPPool && ip == fakeIPPool->Broadcast()) || (fakeIPPool6 && ip == fakeIPPool6->Broadcast());
}

// The pools are asked before the mapping, so a fake address resolves to its pool's name first.
std::optional<std::string> ResolverEnhancer::FindHostByIP(const IpAddr& ip) const {
  if (fakeIPPool)
    if (auto host = fakeIPPool->LookBack(ip)) return host;
  if (fakeIPPool6)
    if (auto host = fakeIPPool6->LookBack(ip)) return host;
  if (mapping) {
    auto [host, ok] = mapping->Get(ip);
    if (ok) return host;
  }
  return std::nullopt;
}

Status ResolverEnhancer::FlushFakeIP() {
  std::string text;
  // Collects failures instead of returning at the first, so an error in the IPv4 pool doesn't keep
  // the IPv6 pool from being flushed.
  auto add = [&](const fakeip::PoolPtr& pool) {
    if (!pool) return;
    auto st = pool->FlushFakeIP();
    if (st.ok()) return;
    if (!text.empty()) text += '\n';
    text += st.error().Message();
  };
  add(fakeIPPool);
  add(fakeIPPool6);
  if (text.empty()) return {};
  return errorf("{}", text);
}

void ResolverEnhancer::StoreFakePoolState() {
  if (fakeIPPool) fakeIPPool->StoreState();
  if (fakeIPPool6) fakeIPPool6->StoreState();
}

void ResolverEnhancer::PatchFrom(const ResolverEnhancer& previous) {
  if (mapping && previous.mapping) previous.mapping->CloneTo(*mapping);
  if (fakeIPPool && previous.fakeIPPool) previous.fakeIPPool->CloneTo(*fakeIPPool);
  if (fakeIPPool6 && previous.fakeIPPool6) previous.fakeIPPool6->CloneTo(*fakeIPPool6);
}

}  // namespace krav::dns
