/*
 * Runs the connections of a wrapped proxy adapter as streams of a shared multiplexing client.
 * NewSingMux builds a dialer over the wrapped adapter and gives it to the client for opening
 * carriers; a TCP dial or UDP listen then asks the client for a stream. With onlyTcp_ set, UDP
 * skips the client and goes straight to the wrapped adapter.
 */
#include "adapter/outbound/singmux.hpp"

#include "common/utils/bps.hpp"
#include "component/proxydialer/proxydialer.hpp"
#include "transport/smux/carrier.hpp"

namespace krav::adapter::outbound {

namespace smux = transport::smux;

SingMux::SingMux(std::shared_ptr<ProxyAdapter> proxy, std::shared_ptr<smux::Client> client, bool onlyTcp)
    : proxy_(std::move(proxy)), client_(std::move(client)), onlyTcp_(onlyTcp) {}

::krav::ProxyInfo SingMux::ProxyInfo() const {
  auto info = proxy_->ProxyInfo();
  info.SMUX = true;
  return info;
}

awaitable<Result<ConnPtr>> SingMux::DialContext(ContextPtr ctx, const Metadata& metadata) {
  std::string host = metadata.Host.empty() ? (metadata.DstIP.IsValid() ? metadata.DstIP.Unmap().String() : "<nil>")
                                           : metadata.Host;
  auto s = co_await client_->DialTCP(ctx, host, metadata.DstPort);
  if (!s.ok()) co_return s.error();
  co_return NewConn(std::move(*s), *this);
}

awaitable<Result<PacketConnPtr>> SingMux::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  if (onlyTcp_) co_return co_await proxy_->ListenPacketContext(ctx, metadata);
  // ResolveUDP and newPacketConn need a Base, which a ProxyAdapter need not be, so the cast can
  // give null.
  auto base = std::dynamic_pointer_cast<const Base>(proxy_);
  if (!base) co_return Error::New("packetConn is nil");
  Metadata m = metadata.Clone();
  if (auto st = co_await base->ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  auto pc = co_await client_->ListenUDP(ctx, m.DstIP.Unmap().String(), m.DstPort);
  if (!pc.ok()) co_return pc.error();
  // A successful result can still hold a null pointer, hence the second test.
  if (!*pc) co_return Error::New("packetConn is nil");
  co_return newPacketConn(std::move(*pc), std::move(base));
}

Error SingMux::Close() {
  // The client goes first because its carriers run over the wrapped adapter.
  client_->Reset();
  return proxy_->Close();
}

std::vector<size_t> SingMux::Carriers() const { return client_->Carriers(); }

Result<std::shared_ptr<SingMux>> NewSingMux(const SingMuxOption& option, std::shared_ptr<ProxyAdapter> proxy) {
  auto protocol = smux::ParseProtocol(option.Protocol);
  if (!protocol.ok()) return protocol.error();
  // proxy is copied here, as it is moved into the SingMux at the end. Carriers dial through the
  // wrapped adapter and not through the SingMux, so they are not multiplexed themselves.
  std::shared_ptr<::krav::Dialer> dialer = component::proxydialer::New(proxy, option.Statistic);
  // Each carrier is dialed to the same marker host and port; real destinations are named later,
  // per stream, by DialTCP and ListenUDP.
  smux::CarrierDialer carrierDialer = [dialer](ContextPtr ctx) {
    return dialer->DialContext(std::move(ctx), "tcp",
                               JoinHostPort(smux::kMarkerHost, smux::kMarkerPort));
  };
  smux::ClientSettings settings;
  settings.Proto = *protocol;
  settings.MaxConnections = option.MaxConnections;
  settings.MinStreams = option.MinStreams;
  settings.MaxStreams = option.MaxStreams;
  settings.Padding = option.Padding;
  settings.Brutal.Enabled = option.BrutalOpts.Enabled;
  settings.Brutal.SendBps = utils::StringToBps(option.BrutalOpts.Up);
  settings.Brutal.ReceiveBps = utils::StringToBps(option.BrutalOpts.Down);
  auto client = smux::NewClient(settings, std::move(carrierDialer));
  if (!client.ok()) return client.error();
  return std::make_shared<SingMux>(std::move(proxy), std::move(*client), option.OnlyTcp);
}

}  // namespace krav::adapter::outbound
