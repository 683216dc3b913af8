/*
 * Builds an outbound that carries TCP and UDP flows over one pooled client. NewTrustTunnel
 * translates the option into the pool's settings and creates the pool as its last step, so an
 * adapter that it returns has a pool to dial with. The dial methods ask that pool for a stream or
 * a packet connection and wrap the result with the adapter. Close and the destructor both end at
 * the pool's Close.
 */
#include "adapter/outbound/trusttunnel.hpp"

#include "common/log/log.hpp"
#include "net/packet/packet.hpp"

namespace krav::adapter::outbound {

TrustTunnel::TrustTunnel(BaseOption base, TrustTunnelOption option)
    : Base(std::move(base)), option_(std::move(option)) {}

TrustTunnel::~TrustTunnel() {
  // client_ is still null when the factory gave up on the ECH options or on the pool and dropped
  // the half-built adapter.
  if (client_) (void)client_->Close();
}

awaitable<Result<ConnPtr>> TrustTunnel::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto c = client_->Dial(ctx, metadata.RemoteAddress());
  if (!c.ok()) co_return c.error();
  co_return NewConn(std::move(*c), *this);
}

awaitable<Result<PacketConnPtr>> TrustTunnel::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  // The caller's metadata is const, so a clone is resolved. A failed resolution ends the call
  // before a packet connection is opened.
  Metadata m = metadata.Clone();
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  auto pc = client_->ListenPacket(ctx);
  if (!pc.ok()) co_return pc.error();
  // A datagram is a head and a payload written apart: one writer at a time.
  co_return PacketConnPtr(newPacketConn(net::packet::NewThreadSafePacketConn(*pc),
                                        std::static_pointer_cast<const Base>(shared_from_this())));
}

::krav::ProxyInfo TrustTunnel::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Error TrustTunnel::Close() { return client_->Close(); }

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option, std::string providerName) {
  BaseOption base = ServerBaseOption(option.Name, option.Server, option.Port, AdapterType::TrustTunnel,
                                     std::move(providerName), option.UDP, option.Basic);
  auto a = std::make_shared<TrustTunnel>(std::move(base), option);
  // The dialer is made from the adapter's own dial options, so the adapter has to exist first, and
  // s.Dialer below reads back what is set here.
  a->SetDialer(option.Basic.NewDialer(a->DialOptions()));

  auto ech = option.ECHOpts.Parse();
  if (!ech.ok()) return ech.error();
  auto& s = a->settings_;
  s.Dialer = a->GetDialer();
  s.Server = JoinHostPort(option.Server, std::to_string(option.Port));
  s.Username = option.UserName;
  s.Password = option.Password;
  auto& t = s.TLSConfig;
  // Without an SNI the configured server, name or IP, serves as the TLS host.
  t.Host = option.SNI.empty() ? option.Server : option.SNI;
  t.SkipCertVerify = option.SkipCertVerify;
  t.NextProtos = option.ALPN;
  t.FingerPrint = option.Fingerprint;
  t.Certificate = option.Certificate;
  t.PrivateKey = option.PrivateKey;
  t.ClientFingerprint = option.ClientFingerprint;
  t.ECH = *ech;
  s.QUIC = option.Quic;
  s.QUICCongestionControl = option.CongestionController;
  s.QUICCwnd = option.CWND;
  s.QUICBBRProfile = option.BBRProfile;
  // Asked at each QUIC dial; the adapter outlives its pool.
  std::weak_ptr<TrustTunnel> weak = a;
  // This closure is stored in the adapter's own settings_, so a shared pointer in it would keep
  // the adapter alive for good. When the lock fails, default options are returned.
  s.DialOptions = [weak] {
    auto self = weak.lock();
    return self ? self->DialOptions() : component::dialer::Options{};
  };
  s.HealthCheck = option.HealthCheck;
  s.MaxConnections = option.MaxConnections;
  s.MinStreams = option.MinStreams;
  s.MaxStreams = option.MaxStreams;

  if (option.SkipCertVerify && option.Fingerprint.empty())
    log::Warnln("[TrustTunnel] {}: skip-cert-verify without fingerprint: the server is not authenticated and "
                "anyone in the path can take the password",
                option.Name);

  // The settings must be complete by now. The background context keeps the pool independent of the
  // context of a single dial.
  auto pool = transport::trusttunnel::PoolClient::New(Context::Background(), s);
  if (!pool.ok()) return pool.error();
  a->client_ = std::move(*pool);
  return a;
}

}  // namespace krav::adapter::outbound
