// What the TUN stack hands its flows to: DNS queries to hijacked
// destinations are answered by the core's DNS service here, pings are
// answered locally or forwarded, everything else goes to the shared
// handler and from there into the tunnel.
#pragma once

#include "listener/sing/handler.hpp"

#include <chrono>
#include <vector>

namespace krav::listener::tun {

class ListenerHandler final : public sing::ListenerHandler {
 public:
  struct Options {
    std::vector<AddrPort> DnsAddrPorts;
    std::vector<IpPrefix> Inet4Address;
    std::vector<IpPrefix> Inet6Address;
    bool DisableICMPForwarding = false;
  };
  ListenerHandler(sing::ListenerConfig config, Options options)
      : sing::ListenerHandler(std::move(config)), options_(std::move(options)) {}

  const Options& Settings() const { return options_; }
  // An entry equal to the destination, or an unspecified entry and port 53.
  bool ShouldHijackDns(const AddrPort& destination) const;

  awaitable<Error> NewConnection(ContextPtr ctx, StreamConnPtr conn, sing::ConnMetadata metadata) override;
  void NewPacket(ContextPtr ctx, AddrPort key, std::vector<uint8_t> payload, sing::PacketWriterPtr writer,
                 sing::ConnMetadata metadata) override;
  // A hijacked flow is answered here query by query and ends after
  // kDnsReadTimeout without one; others go to the shared handler.
  awaitable<Error> NewPacketConnection(ContextPtr ctx, sing::PacketConnPtr conn, sing::ConnMetadata metadata) override;

  // For a ping: true when the stack answers it itself (forwarding off, a
  // destination inside the adapter's prefixes, or a fake IP).
  bool AnswerPingLocally(const IpAddr& source, const IpAddr& destination) const;

  // How long a hijacked stream may stay silent between queries.
  static constexpr std::chrono::seconds kDnsReadTimeout{10};
  static constexpr size_t kMaxDnsReply = 2048;

 private:
  Options options_;
};

// The answer to one hijacked query, for the stack's datagram path and the
// parser fuzz target: none for a packet that is not a DNS message.
awaitable<std::optional<std::vector<uint8_t>>> AnswerDnsQuery(std::vector<uint8_t> query);

}  // namespace krav::listener::tun
