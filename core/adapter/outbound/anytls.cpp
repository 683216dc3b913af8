/*
 * Carries TCP and UDP traffic through an AnyTLS client. NewAnyTLSWrapped fills the settings step
 * by step and creates the client last; dialing uses client_ without a check, so it needs an
 * adapter whose construction succeeded. Each dial opens one proxy stream. TCP uses the stream
 * directly, while UDP runs its packets inside a stream opened to a marker address.
 */
#include "adapter/outbound/anytls.hpp"

#include "adapter/outbound/util.hpp"
#include "common/log/log.hpp"
#include "net/packet/packet.hpp"
#include "transport/uot/uot.hpp"

namespace krav::adapter::outbound {

AnyTLS::AnyTLS(BaseOption base, AnyTLSOption option) : Base(std::move(base)), option_(std::move(option)) {}

AnyTLS::~AnyTLS() {
  // client_ is still null when construction stopped early, for example on an ECH setting that does
  // not parse.
  if (client_) (void)client_->Close();
}

namespace {

// The destination in SOCKS5 form; a host that is an address text goes as
// the address.
std::vector<uint8_t> destination(const Metadata& metadata) {
  if (metadata.Host.empty()) return serializesSocksAddr(metadata);
  auto ip = IpAddr::Parse(metadata.Host);
  if (!ip.ok()) return serializesSocksAddr(metadata);
  Metadata m = metadata.Clone();
  m.Host.clear();
  m.DstIP = *ip;
  return serializesSocksAddr(m);
}

}  // namespace

awaitable<Result<ConnPtr>> AnyTLS::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto s = co_await client_->CreateProxy(ctx, destination(metadata));
  if (!s.ok()) co_return s.error();
  // The stream's own read deadline already cuts a read off without losing
  // what arrives later: no deadline wrapper (and its locks) on every read.
  auto c = std::make_shared<conn>(std::move(*s), Addr());
  c->AppendToChains(*this);
  co_return ConnPtr(std::move(c));
}

awaitable<Result<PacketConnPtr>> AnyTLS::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  // A copy, because ResolveUDP works on the record and the caller's is const. The resolved address
  // is used below for UDPAddr.
  Metadata m = metadata.Clone();
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  // The stream is opened to the marker address instead of the real destination, which goes to
  // PacketConn::Client.
  auto s = co_await client_->CreateProxy(ctx, transport::uot::MarkerSocksAddr(2));
  if (!s.ok()) co_return s.error();
  auto pc = transport::uot::PacketConn::Client(*s, 2, m.UDPAddr());
  // shared_from_this requires that a shared_ptr owns the adapter, as NewAnyTLSWrapped arranges.
  co_return PacketConnPtr(newPacketConn(net::packet::NewThreadSafePacketConn(pc),
                                        std::static_pointer_cast<const Base>(shared_from_this())));
}

::krav::ProxyInfo AnyTLS::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// An error from the client is dropped. client_ stays set, so the destructor closes it again and
// Client::Close has to accept a second call.
Error AnyTLS::Close() {
  (void)client_->Close();
  return Error();
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option, std::string providerName) {
  return NewAnyTLSWrapped(option, std::move(providerName), {});
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLSWrapped(const AnyTLSOption& option, std::string providerName,
                                                 std::function<StreamConnPtr(StreamConnPtr)> wrapTLS) {
  BaseOption base = ServerBaseOption(option.Name, option.Server, option.Port, AdapterType::AnyTLS,
                                     std::move(providerName), option.UDP, option.Basic);
  auto a = std::make_shared<AnyTLS>(std::move(base), option);
  // Comes after construction because the dialer is built from the adapter's own DialOptions, and
  // before the settings, which take the dialer back through GetDialer.
  a->SetDialer(option.Basic.NewDialer(a->DialOptions()));

  auto& s = a->settings_;
  s.Password = option.Password;
  s.IdleSessionCheckInterval = std::chrono::seconds(option.IdleSessionCheckInterval);
  s.IdleSessionTimeout = std::chrono::seconds(option.IdleSessionTimeout);
  s.MinIdleSession = option.MinIdleSession;
  s.Server = JoinHostPort(option.Server, std::to_string(option.Port));
  s.Dialer = a->GetDialer();
  s.WrapTLS = std::move(wrapTLS);

  auto ech = option.ECHOpts.Parse();
  // Leaves before the client exists; the half-built adapter is destroyed on return.
  if (!ech.ok()) return ech.error();
  auto& t = s.TLSConfig;
  // Without an SNI the server address serves as the TLS host name.
  t.Host = option.SNI.empty() ? option.Server : option.SNI;
  t.SkipCertVerify = option.SkipCertVerify;
  t.NextProtos = option.ALPN;
  t.FingerPrint = option.Fingerprint;
  t.Certificate = option.Certificate;
  t.PrivateKey = option.PrivateKey;
  t.ClientFingerprint = option.ClientFingerprint;
  t.ECH = *ech;

  if (option.SkipCertVerify && option.Fingerprint.empty())
    log::Warnln("[AnyTLS] {}: skip-cert-verify without fingerprint: the server is not authenticated and "
                "anyone in the path can take the password digest and replay it",
                option.Name);

  // Created last, once the settings are complete. The background context keeps the client from
  // being tied to the context of a single dial.
  a->client_ = std::make_unique<transport::anytls::Client>(Context::Background(), s);
  return a;
}

}  // namespace krav::adapter::outbound
