// The stream multiplexer wrapper: an adapter whose connections share a few
// carrier connections of the wrapped adapter, as streams of smux or yamux
// (transport/smux). It stands in for the wrapped adapter everywhere.
#pragma once

#include "adapter/outbound/base.hpp"

#include <memory>
#include <string>

namespace krav::transport::smux {
// A declaration is enough because this header only holds shared pointers to it.
class Client;
}  // namespace krav::transport::smux

namespace krav::adapter::outbound {

struct BrutalOption {
  bool Enabled = false;
  // Both rates are text that NewSingMux converts with StringToBps: Up becomes the send rate and
  // Down the receive rate.
  std::string Up;
  std::string Down;

  void describe(structure::Fields& v) {
    v("enabled,omitempty", Enabled);
    v("up,omitempty", Up);
    v("down,omitempty", Down);
  }
};

// The `smux` map of a `proxies` entry.
struct SingMuxOption {
  // NewSingMux does not test this, so the choice to wrap an adapter belongs to its caller.
  bool Enabled = false;
  std::string Protocol;
  // The three limits reach the client's settings unchanged, 0 included.
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  // Goes to the dialer that opens the carriers, not to the client's settings.
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;

  void describe(structure::Fields& v) {
    v("enabled,omitempty", Enabled);
    v("protocol,omitempty", Protocol);
    v("max-connections,omitempty", MaxConnections);
    v("min-streams,omitempty", MinStreams);
    v("max-streams,omitempty", MaxStreams);
    v("padding,omitempty", Padding);
    v("statistic,omitempty", Statistic);
    v("only-tcp,omitempty", OnlyTcp);
    v("brutal-opts,omitempty", BrutalOpts);
  }
};

// Shares ownership of the wrapped adapter and of the client. Name, type and address are the
// wrapped adapter's; what differs is how connections are opened and what support is reported.
class SingMux final : public ProxyAdapter, public std::enable_shared_from_this<SingMux> {
 public:
  SingMux(std::shared_ptr<ProxyAdapter> proxy, std::shared_ptr<transport::smux::Client> client, bool onlyTcp);

  std::string Name() const override { return proxy_->Name(); }
  AdapterType Type() const override { return proxy_->Type(); }
  std::string Addr() const override { return proxy_->Addr(); }
  // Multiplexed UDP needs no UDP support from the wrapped adapter, so the answer is true. With
  // onlyTcp_ its own answer counts, since ListenPacketContext then goes to it. SupportUOT follows
  // the same rule.
  bool SupportUDP() const override { return onlyTcp_ ? proxy_->SupportUDP() : true; }
  bool SupportUOT() const override { return onlyTcp_ ? proxy_->SupportUOT() : true; }
  bool IsL3Protocol(const Metadata& metadata) const override { return proxy_->IsL3Protocol(metadata); }
  ProxyPtr Unwrap(const Metadata& metadata, bool touch) override { return proxy_->Unwrap(metadata, touch); }
  Result<std::string> MarshalJSON() const override { return proxy_->MarshalJSON(); }
  ::krav::ProxyInfo ProxyInfo() const override;

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  // Resets the client and closes the wrapped adapter too; the result is that adapter's alone.
  Error Close() override;

  const std::shared_ptr<ProxyAdapter>& Wrapped() const { return proxy_; }
  // Streams on each live carrier.
  std::vector<size_t> Carriers() const;

 private:
  // Must not be null: the methods call through it without a test.
  std::shared_ptr<ProxyAdapter> proxy_;
  std::shared_ptr<transport::smux::Client> client_;
  bool onlyTcp_;
};

// Fails when the protocol does not parse or the client refuses the settings.
Result<std::shared_ptr<SingMux>> NewSingMux(const SingMuxOption& option, std::shared_ptr<ProxyAdapter> proxy);

}  // namespace krav::adapter::outbound
