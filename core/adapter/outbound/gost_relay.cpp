/*
 * Carries TCP and UDP through one relay dialer owned by the adapter. The factory checks server and
 * port, gives the adapter its dialer and then builds the relay on top of that dialer, so this
 * order matters. Both dial methods use the relay without a check and therefore need an adapter
 * made by the factory. TCP hands over the destination as text, while UDP resolves it to an IP
 * first.
 */
#include "adapter/outbound/gost_relay.hpp"

#include "common/log/log.hpp"

namespace krav::adapter::outbound {

namespace gost = transport::gost;

GostRelay::GostRelay(BaseOption base, GostRelayOption option) : Base(std::move(base)), option_(std::move(option)) {}

// One of the two credentials is enough to count. With TLS on and verification skipped the result
// is true while Fingerprint is empty, and false once one is set.
bool GostRelay::CredentialsExposed() const {
  if (option_.Username.empty() && option_.Password.empty()) return false;
  return !option_.TLS || (option_.SkipCertVerify && option_.Fingerprint.empty());
}

awaitable<Result<ConnPtr>> GostRelay::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto c = co_await relay_->DialContext(ctx, "tcp", metadata.RemoteAddress());
  if (!c.ok()) co_return wrapf(c.error(), "{} connect error: {}", addr, c.error());
  co_return NewConn(std::move(*c), *this);
}

awaitable<Result<PacketConnPtr>> GostRelay::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  // ResolveUDP may write the IP into its argument, so it gets a copy and the caller's metadata
  // stays unchanged.
  Metadata m = metadata.Clone();
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  const AddrPort destination{m.DstIP.Unmap(), m.DstPort};
  auto pc = co_await relay_->ListenPacket(ctx, "udp", destination);
  if (!pc.ok()) co_return wrapf(pc.error(), "{} udp connect error: {}", addr, pc.error());
  co_return PacketConnPtr(newPacketConn(std::move(*pc), std::static_pointer_cast<const Base>(shared_from_this())));
}

::krav::ProxyInfo GostRelay::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.SMUX = option_.Mux;
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& option, std::string providerName) {
  if (option.Server.empty() || option.Port < 1 || option.Port > 65535)
    return errorf("gost-relay {} requires a valid server and port", option.Name);
  BaseOption base = ServerBaseOption(option.Name, option.Server, option.Port, AdapterType::GostRelay,
                                     std::move(providerName), option.UDP, option.Basic);
  auto g = std::make_shared<GostRelay>(std::move(base), option);
  g->SetDialer(option.Basic.NewDialer(g->DialOptions()));
  gost::RelayOption r;
  r.Server = option.Server;
  r.Port = option.Port;
  r.Forward = option.Forward;
  r.TLS = option.TLS;
  r.Mux = option.Mux;
  r.SNI = option.SNI;
  r.Username = option.Username;
  r.Password = option.Password;
  r.SkipCertVerify = option.SkipCertVerify;
  r.Fingerprint = option.Fingerprint;
  r.Certificate = option.Certificate;
  r.PrivateKey = option.PrivateKey;
  r.ClientFingerprint = option.ClientFingerprint;
  g->relay_ = std::make_unique<gost::RelayDialer>(g->GetDialer(), std::move(r));
  // Inside this branch TLS can only be on with verification skipped and no fingerprint, which is
  // why the flag alone picks the wording.
  if (g->CredentialsExposed())
    log::Warnln("[GostRelay] {}: the user name and password travel {}", option.Name,
                option.TLS ? "over TLS without a verified certificate" : "without TLS");
  return g;
}

}  // namespace krav::adapter::outbound
