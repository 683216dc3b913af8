/*
 * Turns a TUIC option into an outbound backed by a pool of clients. NewTuic works on a copy of the
 * option: it fills in defaults, fits the relay packet size to the datagram frame, derives the TLS
 * and QUIC settings and picks the protocol version. It then hands the pool a dial function with
 * its own snapshot of those values, so they must be final by that point. DialContext takes streams
 * from the pool, while ListenPacketContext uses the pool's packet relay or, with UDP over stream,
 * frames packets on a stream that it opens through DialContext.
 */
#include "adapter/outbound/tuic.hpp"

#include "component/ca/ca.hpp"
#include "net/packet/packet.hpp"
#include "transport/quic/congestion_bridge.hpp"
#include "transport/quic/dial.hpp"
#include "transport/tuic/v4.hpp"
#include "transport/tuic/v5.hpp"
#include "transport/uot/uot.hpp"

#include <algorithm>

namespace krav::adapter::outbound {

namespace quic = transport::quic;
namespace tuic = transport::tuic;

namespace {

// What a client's dial needs; the pool's clients may dial after the
// adapter itself is gone.
struct dialSettings {
  std::string addr;
  component::dialer::Options options;
  std::shared_ptr<::krav::Dialer> dialer;
  component::tls::ConfigPtr tls;
  quic::Config quic;
  bool early = false;
  std::string congestion;
  // NewTuic overwrites this with the option's CWND, where zero has already become 32.
  int64_t cwnd = 32;
  std::string bbrProfile;
};

// The settings come in as a shared pointer by value, so the coroutine keeps them alive across the
// dial. Congestion control is set on the finished connection before the caller receives it.
awaitable<Result<quic::ConnPtr>> dialQuic(std::shared_ptr<const dialSettings> s, ContextPtr ctx) {
  auto d = co_await quic::DialQuic(ctx, s->addr, s->options, s->dialer, s->tls, s->quic, s->early);
  if (!d.ok()) co_return d.error();
  quic::SetCongestionController(*d->Conn, s->congestion, s->cwnd, s->bbrProfile);
  co_return d->Conn;
}

}  // namespace

Tuic::Tuic(BaseOption base, TuicOption option) : Base(std::move(base)), option_(std::move(option)) {}

awaitable<Result<ConnPtr>> Tuic::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto c = co_await pool_->DialContext(ctx, metadata);
  if (!c.ok()) co_return c.error();
  co_return NewConn(std::move(*c), *this);
}

awaitable<Result<PacketConnPtr>> Tuic::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  // A clone is resolved and the caller's metadata stays untouched. The clone then supplies the
  // target for the relay as well as for the stream variant.
  Metadata m = metadata.Clone();
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  auto self = std::static_pointer_cast<const Base>(shared_from_this());
  if (!option_.UDPOverStream) {
    auto pc = co_await pool_->ListenPacket(ctx, m);
    if (!pc.ok()) co_return pc.error();
    co_return PacketConnPtr(newPacketConn(std::move(*pc), self));
  }
  int version = option_.UDPOverStreamVersion;
  Metadata marker = m.Clone();
  // The host of this dial is a marker chosen by version, not the destination. The real destination
  // stays in m and goes to the packet connection below.
  marker.Host = std::string(version == 2 ? transport::uot::kMagicAddressV2 : transport::uot::kMagicAddress);
  marker.DstPort = 0;
  auto s = co_await DialContext(ctx, marker);
  if (!s.ok()) co_return s.error();
  auto pc = transport::uot::PacketConn::Client(*s, version, m.UDPAddr());
  // All packets share one stream, so writers have to take turns or their frames would mix.
  co_return PacketConnPtr(newPacketConn(net::packet::NewThreadSafePacketConn(pc), self));
}

::krav::ProxyInfo Tuic::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& given, std::string providerName) {
  TuicOption option = given;
  std::string addr = JoinHostPort(option.Server, std::to_string(option.Port));

  auto base = std::make_shared<component::tls::Config>();
  base->ServerName = option.SNI.empty() ? option.Server : option.SNI;
  base->InsecureSkipVerify = option.SkipCertVerify;
  // QUIC requires TLS 1.3, so nothing older is accepted.
  base->MinVersion = component::tls::VersionTLS13;
  auto tls = component::ca::GetTLSConfig(component::ca::Option{
      .TLSConfig = base, .Fingerprint = option.Fingerprint, .Certificate = option.Certificate,
      .PrivateKey = option.PrivateKey});
  if (!tls.ok()) return tls.error();
  (*tls)->NextProtos = option.ALPN.empty() ? std::vector<std::string>{"h3"} : option.ALPN;

  if (option.RequestTimeout == 0) option.RequestTimeout = 8000;
  // Unlike the defaults around it, this one replaces negative values too, since the number becomes
  // the keep-alive period.
  if (option.HeartbeatInterval <= 0) option.HeartbeatInterval = 10000;
  if (option.MaxUdpRelayPacketSize == 0) option.MaxUdpRelayPacketSize = 1252;
  if (option.MaxOpenStreams == 0) option.MaxOpenStreams = 100;
  if (option.CWND == 0) option.CWND = 32;
  // Any text other than "quic", a misspelling included, selects native mode.
  auto relayMode = option.UdpRelayMode == "quic" ? tuic::UdpRelayModeQuic : tuic::UdpRelayModeNative;

  // A token alone decides for version 4, even when a UUID is configured as well.
  bool isV4 = !option.Token.empty();
  int overhead = int(isV4 ? tuic::v4::PacketOverheadEstimate : tuic::v5::PacketOverheadEstimate);
  // The frame size wins over the relay size. With no frame size and a relay size of 1500, the sum
  // passes 1400, is cut to 1400, and the relay size becomes 1400 less the overhead. A configured
  // frame size replaces a configured relay size in the same way.
  if (option.MaxDatagramFrameSize == 0) option.MaxDatagramFrameSize = overhead + option.MaxUdpRelayPacketSize;
  if (option.MaxDatagramFrameSize > 1400) option.MaxDatagramFrameSize = 1400;
  option.MaxUdpRelayPacketSize = option.MaxDatagramFrameSize - overhead;

  quic::Config q;
  // ReceiveWindowConn sets the windows of single streams, and ReceiveWindow further down those of
  // the whole connection. A configured value is used as both initial and maximum window, so the
  // window has no room to grow.
  if (option.ReceiveWindowConn == 0) {
    q.InitialStreamWindow = 1572864;
    q.MaxStreamWindow = 15728640;
  } else {
    q.InitialStreamWindow = q.MaxStreamWindow = uint64_t(option.ReceiveWindowConn);
  }
  if (option.ReceiveWindow == 0) {
    q.InitialConnWindow = 6710886;
    q.MaxConnWindow = 67108864;
  } else {
    q.InitialConnWindow = q.MaxConnWindow = uint64_t(option.ReceiveWindow);
  }
  // Adds a tenth, rounded up: 100 gives 110, and 101 gives 101 + 11 = 112. The sum is done in 64
  // bits so that a large option cannot overflow.
  int64_t peerStreams = int64_t(option.MaxOpenStreams) + (int64_t(option.MaxOpenStreams) + 9) / 10;
  q.PeerStreams = peerStreams;
  // Clamped first, because a negative count would turn into a huge unsigned one.
  q.PeerUniStreams = uint64_t(std::max<int64_t>(peerStreams, 0));
  q.KeepAlivePeriod = std::chrono::milliseconds(option.HeartbeatInterval);
  q.DisablePathMTUDiscovery = option.DisableMTUDiscovery;
  q.MaxDatagramFrameSize = uint64_t(std::max(option.MaxDatagramFrameSize, 0));
  // The name stays the one the certificate is checked against.
  q.OmitServerName = option.DisableSni;
  // Early dials resume the sessions of this adapter's earlier connections.
  if (option.ReduceRtt) q.Sessions = std::make_shared<quic::SessionStore>();

  // Only the dial address changes to the fixed IP; the TLS server name set earlier still comes
  // from SNI or Server.
  if (!option.Ip.empty()) addr = JoinHostPort(option.Ip, std::to_string(option.Port));

  auto ech = option.ECHOpts.Parse();
  if (!ech.ok()) return ech.error();

  if (option.UDPOverStreamVersion == 0) option.UDPOverStreamVersion = 1;
  if (option.UDPOverStreamVersion != 1 && option.UDPOverStreamVersion != 2)
    return errorf("tuic {} unknown udp over stream protocol version: {}", addr, option.UDPOverStreamVersion);

  std::optional<tuic::v5::ClientOption> v5;
  std::optional<tuic::v4::ClientOption> v4;
  // The value 100, configured or defaulted, is lowered to 90, while 50 or 200 stays as it is.
  // Results below 1 are raised to 1.
  int64_t limit = option.MaxOpenStreams == 100 ? 90 : option.MaxOpenStreams;
  if (limit < 1) limit = 1;
  if (isV4) {
    tuic::v4::ClientOption o;
    o.Token = tuic::v4::GenTKN(option.Token);
    o.RelayMode = relayMode;
    o.RequestTimeout = std::chrono::milliseconds(option.RequestTimeout);
    // The relay size is negative when the frame size is smaller than the overhead; the clamp keeps
    // that from becoming a huge size_t.
    o.MaxUdpRelayPacketSize = size_t(std::max(option.MaxUdpRelayPacketSize, 0));
    o.FastOpen = option.FastOpen;
    o.MaxOpenStreams = limit;
    v4 = o;
  } else {
    // An unreadable UUID is refused rather than taken as all zeros.
    auto id = utils::UUID::Parse(option.UUID);
    if (!id.ok()) return Error::New("tuic: invalid uuid");
    tuic::v5::ClientOption o;
    o.Uuid = id->bytes;
    o.Password = option.Password;
    o.RelayMode = relayMode;
    // Version 5 is also held to the largest payload that one fragment can carry.
    o.MaxUdpRelayPacketSize =
        std::min(tuic::v5::MaxFragmentPayload, size_t(std::max(option.MaxUdpRelayPacketSize, 0)));
    o.MaxOpenStreams = limit;
    v5 = o;
  }

  BaseOption bo = ServerBaseOption(option.Name, option.Ip.empty() ? option.Server : option.Ip, option.Port,
                                   AdapterType::Tuic, std::move(providerName), true, option.Basic);
  bo.TFO = option.FastOpen;
  // The adapter receives the option with its defaults applied, so Option() shows the values in
  // effect.
  auto a = std::make_shared<Tuic>(std::move(bo), option);
  a->SetDialer(option.Basic.NewDialer(a->DialOptions()));
  a->quic_ = q;
  a->tls_ = *tls;
  a->ech_ = *ech;
  a->v4_ = v4;
  a->v5_ = v5;

  // The pool's dial function captures this snapshot instead of the adapter. It is const from then
  // on, so dials running side by side can share it, and they use the dial options as they were at
  // build time.
  auto s = std::make_shared<dialSettings>();
  s->addr = addr;
  s->options = a->DialOptions();
  s->dialer = a->GetDialer();
  s->tls = *tls;
  s->quic = q;
  s->early = option.ReduceRtt;
  s->congestion = option.CongestionController;
  s->cwnd = option.CWND;
  s->bbrProfile = option.BBRProfile;
  std::shared_ptr<const dialSettings> settings = s;
  tuic::DialFunc dial = [settings](ContextPtr ctx) { return dialQuic(settings, std::move(ctx)); };
  // Exactly one of v4 and v5 holds a value here.
  a->pool_ = std::make_shared<tuic::PoolClient>(v4, v5, std::move(dial));
  return a;
}

}  // namespace krav::adapter::outbound
