// The name servers a network's DHCP server hands out: `dhcp://IFACE` asks
// the interface's DHCP server once (and again after an hour or when the
// interface's IPv4 address changes) and races the servers of its OFFER.
#pragma once

#include "common/conn.hpp"
#include "common/netip.hpp"
#include "dns/client.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace krav::dns {

// What the DHCP client depends on, replaceable by tests.
struct dhcpClientHooks {
  // The discovery (ResolveDNSFromDHCP by default).
  std::function<awaitable<Result<std::vector<IpAddr>>>(ContextPtr ctx, std::string ifaceName)> discover;
  // The interface's IPv4 address with its prefix (the interface table's
  // choice by default).
  std::function<Result<IpPrefix>(const std::string& ifaceName)> ifaceAddr;
  std::function<TimePoint()> now;
  // The time limit of one discovery.
  Clock::duration discoveryLimit = std::chrono::seconds(60);
  // Where the discovered servers answer.
  std::string port = "53";
};

class dhcpClient final : public dnsClient, public std::enable_shared_from_this<dhcpClient> {
 public:
  explicit dhcpClient(std::string ifaceName, dhcpClientHooks hooks = {});

  // The addresses of the current clients joined by ","; empty before the
  // first discovery.
  std::string Address() const override;
  awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& query) override;
  void ResetConnection() override;

  const std::string ifaceName;

 private:
  struct invalidateResult {
    bool due = false;
    Error err;
  };
  awaitable<Result<ClientList>> resolve(ContextPtr ctx);
  // Under lock_.
  invalidateResult invalidate();
  static awaitable<void> discovery(std::shared_ptr<dhcpClient> self);

  const dhcpClientHooks hooks_;
  mutable std::mutex lock_;
  std::optional<TimePoint> ifaceInvalidate_;
  std::optional<TimePoint> dnsInvalidate_;
  std::optional<IpPrefix> ifaceAddr_;
  // Ends when the running discovery ends; none while idle.
  ContextPtr done_;
  CancelFunc fire_;
  std::optional<ClientList> clients_;
  Error err_;
};

ClientPtr newDHCPClient(const std::string& ifaceName, dhcpClientHooks hooks = {});

// The DNS servers of the first DHCPOFFER for a DISCOVER sent through the
// interface: "DHCP not responding" when ctx ends first, "DNS option not
// found" when the OFFER names none (or reading ends without one).
awaitable<Result<std::vector<IpAddr>>> ResolveDNSFromDHCP(ContextPtr ctx, std::string ifaceName);

// A UDP socket on 0.0.0.0:68 whose sends leave through the interface, with
// address reuse and broadcast on; bound by the interface's address only
// when binding to the interface fails.
awaitable<Result<DatagramConnPtr>> ListenDHCPClient(ContextPtr ctx, std::string ifaceName);

}  // namespace krav::dns
