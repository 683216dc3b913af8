// The `dns` proxy: DNS flows routed to it are answered inside the core by
// its own DNS service. A stream is served as DNS over TCP; every datagram
// written to its packet connection is one query, answered on the same
// connection from the address it was sent to.
#pragma once

#include "adapter/outbound/base.hpp"

#include <memory>
#include <string>

namespace krav::adapter::outbound {

// Query and answer size limit of the packet side.
inline constexpr size_t kDnsPacketLimit = 2048;

class Dns final : public Base {
 public:
  explicit Dns(BaseOption option) : Base(std::move(option)) {}
  // Never fails.
  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  // Never fails; an unset destination IP becomes 127.0.0.2 first.
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Status> ResolveUDP(ContextPtr ctx, Metadata& metadata) const override;
};

struct DnsOption {
  BasicOption Basic;
  std::string Name;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
  }
};

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option, std::string providerName);

}  // namespace krav::adapter::outbound
