/*
 * Turns a proxy entry into a VMess adapter and opens TCP and UDP flows through one shared protocol
 * engine. NewVmess creates the engine first, then the adapter with its dialer, stream settings and
 * optional gRPC client. dialContext supplies the carrier for a flow; StreamConnContext turns it
 * into a stream, and packetLayer into datagrams in XUDP, packet-address or fixed-destination form.
 * Both apply the stream transport first and then ask whether it still has a handshake pending,
 * which decides between the awaited and the early engine calls.
 */
#include "adapter/outbound/vmess.hpp"

#include "adapter/outbound/util.hpp"
#include "common/strings.hpp"
#include "common/utils/hash.hpp"
#include "component/ntp/ntp.hpp"
#include "net/conn/handshake.hpp"
#include "net/conn/layers.hpp"
#include "net/packet/packet.hpp"
#include "transport/vmess/packetaddr.hpp"

#include <chrono>

namespace krav::adapter::outbound {

namespace vmess = transport::vmess;

namespace {

// A UDP session of the engine as datagrams to one fixed address.
class vmessPacketConn final : public DatagramConn {
 public:
  vmessPacketConn(StreamConnPtr stream, AddrPtr remote) : stream_(std::move(stream)), remote_(std::move(remote)) {}

  // One read from the engine's stream is taken as one datagram. The stream carries no sender, so
  // the fixed remote address is reported each time.
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await stream_->Read(b);
    if (!r.ok()) co_return r.error();
    co_return std::pair<size_t, AddrPtr>(*r, remote_);
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    // The request named a single destination, so a datagram for another one, or with no address,
    // fails here instead of reaching the wrong host. Addresses are compared in their text form.
    if (!to || to->String() != remote_->String())
      co_return Error::New("udp packet dropped due to mismatched remote address");
    // A write can suspend midway, so the lock is held until it completes; otherwise datagrams of
    // two coroutines could mix on the stream.
    auto guard = co_await writeMu_.Lock();
    co_return co_await stream_->Write(b);
  }
  Error Close() override { return stream_->Close(); }
  AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }

 private:
  StreamConnPtr stream_;
  AddrPtr remote_;
  AsyncMutex writeMu_;
};

}  // namespace

Vmess::Vmess(BaseOption base, VmessOption option) : Base(std::move(base)), option_(std::move(option)) {}

// The gRPC client opens a stream on its own transport; without one, each flow gets a new TCP
// connection.
awaitable<Result<StreamConnPtr>> Vmess::dialContext(ContextPtr ctx) {
  if (gunClient_) co_return StreamConnPtr(gunClient_->Dial());
  co_return co_await dialer->DialContext(ctx, "tcp", addr);
}

awaitable<Result<StreamConnPtr>> Vmess::StreamConnContext(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata) {
  auto layered = co_await StreamTransport(ctx, c, stream_);
  if (!layered.ok()) co_return layered.error();
  StreamConnPtr t = *layered;
  // Must be asked on the finished transport, before the engine touches it.
  bool early = net::NeedHandshake(*t);
  auto target = serializesSocksAddr(metadata);
  bool udp = metadata.NetWork == NetWork::UDP;
  // The early calls are not awaited, so there is no wait for ctx to interrupt and the hookup below
  // is left out.
  if (early) co_return udp ? client_->DialEarlyPacketConn(t, target) : client_->DialEarlyConn(t, target);
  // From here until done is awaited, ctx governs the transport. The dial error is therefore kept
  // in err, and err is read again after done has had access to it.
  auto done = net::SetupContextForConn(ctx, t);
  Error err;
  // Two awaits in one conditional expression miscompile with GCC 12.
  Result<StreamConnPtr> s = Error::New("vmess: no dial");
  if (udp)
    s = co_await client_->DialPacketConn(t, target);
  else
    s = co_await client_->DialConn(t, target);
  if (!s.ok()) err = s.error();
  co_await done(&err);
  if (err) co_return err;
  co_return *s;
}

// Like StreamConnContext, but ends in datagrams: XUDP has its own engine call, while the other two
// forms share a packet dial and differ in the target and the wrapper. It does not close c on
// failure; the caller does.
awaitable<Result<DatagramConnPtr>> Vmess::packetLayer(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata) {
  auto layered = co_await StreamTransport(ctx, c, stream_);
  if (!layered.ok()) co_return layered.error();
  StreamConnPtr t = *layered;
  bool early = net::NeedHandshake(*t);
  AddrPtr remote = metadata.UDPAddr();
  if (option_.XUDP) {
    std::array<uint8_t, 8> id{};
    // A flow without a valid source address keeps the all-zero id.
    if (metadata.SourceValid()) id = utils::GlobalID(metadata.SourceAddress());
    if (early) co_return client_->DialEarlyXUDPPacketConn(t, remote, id);
    auto done = net::SetupContextForConn(ctx, t);
    Error err;
    auto pc = co_await client_->DialXUDPPacketConn(t, remote, id);
    if (!pc.ok()) err = pc.error();
    co_await done(&err);
    if (err) co_return err;
    co_return *pc;
  }
  // With packet addresses the request names a marker in place of the real destination, which then
  // travels with the packets.
  std::vector<uint8_t> target = option_.PacketAddr ? vmess::PacketAddrMarker() : serializesSocksAddr(metadata);
  StreamConnPtr s;
  if (early) {
    s = client_->DialEarlyPacketConn(t, target);
  } else {
    auto done = net::SetupContextForConn(ctx, t);
    Error err;
    auto d = co_await client_->DialPacketConn(t, target);
    if (!d.ok()) err = d.error();
    co_await done(&err);
    if (err) co_return err;
    s = *d;
  }
  // The same flag that chose the marker must choose this wrapper, or the server would expect an
  // address in packets that have none.
  if (option_.PacketAddr)
    co_return DatagramConnPtr(std::make_shared<vmess::PacketAddrConn>(std::make_shared<vmess::StreamPacketConn>(s, remote)));
  co_return DatagramConnPtr(std::make_shared<vmessPacketConn>(s, remote));
}

awaitable<Result<ConnPtr>> Vmess::DialContext(ContextPtr ctx, const Metadata& metadata) {
  Metadata m = metadata;
  // The coroutine refers to the lambda's copy of the metadata, so the lambda has to outlive it.
  LayerFunc layer = [this, ctx, m](StreamConnPtr c) { return StreamConnContext(ctx, std::move(c), m); };
  auto s = co_await dialLayered(addr, dialContext(ctx), std::move(layer));
  if (!s.ok()) co_return s.error();
  co_return NewConn(std::move(*s), *this);
}

awaitable<Result<PacketConnPtr>> Vmess::ListenPacketContext(ContextPtr ctx, const Metadata& metadata) {
  Metadata m = metadata;
  // Comes first because packetLayer builds both the remote address and the request target from m.
  if (auto st = co_await ResolveUDP(ctx, m); !st.ok()) co_return st.error();
  auto c = co_await dialContext(ctx);
  if (!c.ok()) co_return wrapf(c.error(), "{} connect error: {}", addr, c.error());
  // Dial and layers are run by hand because packetLayer yields a datagram connection, while the
  // layer function used in DialContext yields a stream.
  auto pc = co_await packetLayer(ctx, *c, m);
  // Until the packet layer succeeds the carrier belongs to this method, so a failure has to close
  // it here.
  if (!pc.ok()) {
    (void)(*c)->Close();
    co_return wrapf(pc.error(), "{} connect error: {}", addr, pc.error());
  }
  DatagramConnPtr safe = net::packet::NewThreadSafePacketConn(*pc);
  co_return PacketConnPtr(newPacketConn(safe, std::static_pointer_cast<const Base>(shared_from_this())));
}

::krav::ProxyInfo Vmess::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// The gRPC client is the one carrier that outlives single flows; without it there is nothing to
// close.
Error Vmess::Close() {
  if (gunClient_) return gunClient_->Close();
  return Error();
}

Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option, std::string providerName) {
  VmessOption opt = option;
  // Makes the cipher name independent of case: "AES-128-GCM" and "aes-128-gcm" select the same
  // one.
  std::string security = ToLower(opt.Cipher);
  vmess::ClientOptions engine;
  engine.GlobalPadding = opt.GlobalPadding;
  engine.AuthenticatedLength = opt.AuthenticatedLength;
  // VMess authentication depends on the time, so the engine reads the NTP component's clock, in
  // whole Unix seconds, whenever it calls this rather than once at setup.
  engine.Now = [] {
    return int64_t(std::chrono::duration_cast<std::chrono::seconds>(component::ntp::Now().time_since_epoch()).count());
  };
  // Built before the adapter, so an error from the engine about the UUID or cipher ends the call
  // early.
  auto client = vmess::Client::New(opt.UUID, security, opt.AlterID, engine);
  if (!client.ok()) return client.error();

  // Unlike VLESS there is no default format: with nothing configured both flags stay false and the
  // fixed-destination form is used. XUDP also wins over an encoding of "packetaddr", because
  // PacketAddr is cleared afterwards.
  if (opt.PacketEncoding == "xudp")
    opt.XUDP = true;
  else if (opt.PacketEncoding == "packet" || opt.PacketEncoding == "packetaddr")
    opt.PacketAddr = true;
  if (opt.XUDP) opt.PacketAddr = false;

  BaseOption base =
      ServerBaseOption(opt.Name, opt.Server, opt.Port, AdapterType::Vmess, std::move(providerName), opt.UDP, opt.Basic);
  base.XUDP = opt.XUDP;
  auto v = std::make_shared<Vmess>(std::move(base), opt);
  v->client_ = *client;
  // Needs the constructed adapter for its options, and must precede the gRPC client, which takes
  // the dialer from it.
  v->SetDialer(opt.Basic.NewDialer(v->DialOptions()));

  auto reality = opt.RealityOpts.Parse();
  if (!reality.ok()) return reality.error();
  auto ech = opt.ECHOpts.Parse();
  if (!ech.ok()) return ech.error();

  // Refers to the adapter's own settings; the gRPC client is created last so that it sees them
  // complete.
  StreamSettings& s = v->stream_;
  s.Network = opt.Network;
  s.Address = v->Addr();
  s.TLS = opt.TLS;
  s.ALPN = opt.ALPN;
  s.SkipCertVerify = opt.SkipCertVerify;
  s.Fingerprint = opt.Fingerprint;
  s.Certificate = opt.Certificate;
  s.PrivateKey = opt.PrivateKey;
  s.ServerName = opt.ServerName;
  s.ClientFingerprint = opt.ClientFingerprint;
  s.WS = opt.WSOpts;
  s.HTTP = opt.HTTPOpts;
  s.H2 = opt.HTTP2Opts;
  s.ECH = *ech;
  s.Reality = *reality;
  // Fills in a host only for "h2" with an empty list; a configured list is kept.
  if (opt.Network == "h2" && s.H2.Host.empty()) s.H2.Host = {kDefaultH2Host};
  if (opt.Network == "grpc") v->gunClient_ = NewStreamGunClient(v->GetDialer(), s, opt.GrpcOpts);
  return v;
}

}  // namespace krav::adapter::outbound
