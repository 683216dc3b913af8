// The state of the DNS enhanced mode: the mode, the fake-IP pools and
// their skipper, the TTL of fake answers and the mapping from answered
// addresses back to their names. One object serves as the tunnel's
// enhancer and as the resolver's host mapper; a new one is built per DNS
// configuration and takes over the previous one's mappings.
#pragma once

#include "common/constant.hpp"
#include "common/lru/lru.hpp"
#include "common/metadata.hpp"
#include "component/resolver/resolver.hpp"
#include "dns/fakeip.hpp"
#include "tunnel/services.hpp"

#include <memory>

namespace krav::dns {

class ResolverEnhancer final : public tunnel::ResolverEnhancer, public component::resolver::Enhancer {
 public:
  using Mapping = lru::LruCache<IpAddr, std::string, fakeip::IpHash>;

  bool MappingEnabled() const override;
  bool IsFakeIP(const IpAddr& ip) const override;
  bool IsFakeBroadcastIP(const IpAddr& ip) const override;
  std::optional<std::string> FindHostByIP(const IpAddr& ip) const override;
  Status FlushFakeIP();
  void StoreFakePoolState() override;
  // Takes over the previous enhancer's mapping and memory pool contents.
  void PatchFrom(const ResolverEnhancer& previous);

  bool ipv6 = false;
  DNSMode mode = DNSMode::Normal;
  fakeip::PoolPtr fakeIPPool;
  fakeip::PoolPtr fakeIPPool6;
  fakeip::SkipperPtr fakeIPSkipper;
  int fakeIPTTL = 0;
  std::shared_ptr<Mapping> mapping;
  bool useHosts = false;
};
using ResolverEnhancerPtr = std::shared_ptr<ResolverEnhancer>;

struct EnhancerOptions {
  bool IPv6 = false;
  DNSMode Mode = DNSMode::Normal;
  fakeip::PoolPtr Pool;
  fakeip::PoolPtr Pool6;
  fakeip::SkipperPtr FakeIPSkipper;
  int FakeIPTTL = 0;
  bool UseHosts = false;
};

ResolverEnhancerPtr NewEnhancer(const EnhancerOptions& cfg);

}  // namespace krav::dns
