/*
 * Turns decoded client streams and packet connections into tunnel metadata and hands both to the
 * tunnel. Streams enter through NewConnection or HandleSocket; one whose destination is a special
 * name goes to ParseSpecialFqdn, which unpacks the multiplexer or UDP over TCP and feeds the inner
 * flows back into NewConnection and NewPacketConnection. NewPacketConnection runs the read loop of
 * one UDP session over whichever adapter lies beneath, and its Packets reply through a shared
 * WriterSlot. NewPacket takes datagrams that arrive one at a time. The installed Mux.Cool server
 * is process-wide state behind a mutex.
 */
#include "listener/sing/handler.hpp"

#include "adapter/inbound/builders.hpp"
#include "common/log/log.hpp"
#include "common/utils/bps.hpp"
#include "common/utils/uuid.hpp"
#include "listener/inner/inner.hpp"
#include "listener/muxcool/muxcool.hpp"
#include "net/conn/custom_addr.hpp"
#include "net/conn/io.hpp"
#include "transport/smux/carrier.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/uot/uot.hpp"
#include "transport/vmess/packetaddr_codec.hpp"

#include <cstring>
#include <mutex>

namespace krav::listener::sing {

namespace {

// Unmap turns an IPv4 address written in IPv6 form into plain IPv4, so one client looks the same
// whichever socket family it came through.
AddrPtr tcpAddr(const AddrPort& ap) { return std::make_shared<TcpAddr>(ap.addr.Unmap(), ap.port); }
AddrPtr udpAddr(const AddrPort& ap) { return std::make_shared<UdpAddr>(ap.addr.Unmap(), ap.port); }

// The reply writer shared by the datagrams of one session; emptied when
// the session ends, so late replies fail instead of reaching a closed flow.
// Replies are written under the lock: the end waits for one in progress.
struct WriterSlot {
  explicit WriterSlot(PacketWriterPtr w) : writer(std::move(w)) {}
  AsyncMutex mu;
  PacketWriterPtr writer;
};

// One datagram; its replies go through the session's writer.
class Packet final : public UDPPacket, public UDPPacketInAddr {
 public:
  Packet(std::vector<uint8_t> payload, std::shared_ptr<WriterSlot> slot, AddrPtr rAddr, AddrPtr lAddr)
      : payload_(std::move(payload)), slot_(std::move(slot)), rAddr_(std::move(rAddr)), lAddr_(std::move(lAddr)) {}

  std::span<const uint8_t> Data() const override { return payload_; }
  void Drop() override { std::vector<uint8_t>().swap(payload_); }
  AddrPtr LocalAddr() const override { return rAddr_; }
  AddrPtr InAddr() const override { return lAddr_; }
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr from) override {
    std::optional<AddrPort> ap = from ? from->GetAddrPort() : std::nullopt;
    // A reply needs a numeric source: the packet writers take an IP address and port and have no
    // form for a name.
    if (!ap || !ap->addr.IsValid()) co_return Result<size_t>(errorf("address is invalid"));
    // Uncontended (the usual case: one flow writes its replies in turn),
    // the lock is taken without a wait's two coroutine frames.
    AsyncMutex::Guard guard;
    if (slot_->mu.TryLock()) {
      // TryLock already holds the lock; the guard takes it over and releases it when the coroutine
      // ends, as the awaited guard does.
      guard = AsyncMutex::Guard(&slot_->mu);
    } else {
      auto lock = slot_->mu.Lock();
      guard = co_await std::move(lock);
    }
    // Checked with the lock held, because the session may have ended while this reply waited for
    // it.
    if (!slot_->writer) co_return Result<size_t>(errorf("writeBack to closed connection"));
    auto op = slot_->writer->WritePacket(b, *ap);
    co_return co_await std::move(op);
  }

 private:
  std::vector<uint8_t> payload_;
  std::shared_ptr<WriterSlot> slot_;
  AddrPtr rAddr_;
  AddrPtr lAddr_;
};

// The metadata of a stream or datagram: its ends, the address it arrived
// at, the handler's additions, the connection's own, the user last.
Metadata metadataOf(const ListenerConfig& config, NetWork network, const ConnMetadata& ends, AddrPtr inAddr) {
  auto addr = network == NetWork::TCP ? &tcpAddr : &udpAddr;
  Metadata m;
  m.NetWork = network;
  m.Type = config.Type;
  if (ends.Source.addr.IsValid()) m.RawSrcAddr = addr(ends.Source);
  // The raw address is set just for a numeric destination without a name. A name, or a destination
  // with neither name nor valid IP, goes through SetRemoteAddress below as host and port text.
  if (ends.DestinationHost.empty() && ends.Destination.addr.IsValid()) m.RawDstAddr = addr(ends.Destination);
  if (m.RawDstAddr) {
    adapter::inbound::WithDstAddr(m.RawDstAddr)(m);
  } else {
    (void)m.SetRemoteAddress(JoinHostPort(ends.DestinationHost, ends.Destination.port));
  }
  adapter::inbound::WithSrcAddr(m.RawSrcAddr)(m);
  adapter::inbound::WithInAddr(std::move(inAddr))(m);
  adapter::inbound::ApplyAdditions(m, config.Additions);
  adapter::inbound::ApplyAdditions(m, ends.Additions);
  if (!ends.User.empty()) adapter::inbound::WithInUser(ends.User)(m);
  return m;
}

// SOCKS5 address bytes as a destination.
void setDestination(ConnMetadata& cm, std::span<const uint8_t> socks) {
  transport::socks5::Addr a(std::vector<uint8_t>(socks.begin(), socks.end()));
  // The old destination, the special name in the UDP over TCP case, is wiped first so that nothing
  // of it survives. If the host is neither a domain entry nor parses as an IP address, just the
  // port is set.
  cm.Destination = {};
  cm.DestinationHost.clear();
  cm.Destination.port = a.Port();
  if (socks.empty()) return;
  if (socks[0] == transport::socks5::AtypDomainName) {
    cm.DestinationHost = a.Host();
  } else if (auto ip = IpAddr::Parse(a.Host()); ip.ok()) {
    cm.Destination.addr = ip->Unmap();
  }
}

// UDP over TCP, server side. Each datagram carries its address (family 0
// IPv4, 1 IPv6, 2 a name; port; 2-byte length; payload) unless the v2
// request asked for a connected flow, whose datagrams are length and payload
// only, all to the request's destination.
class UoTConn final : public PacketConn {
 public:
  UoTConn(StreamConnPtr c, bool connect, AddrPort dst, std::string host)
      : c_(std::move(c)), connect_(connect), dst_(dst), host_(std::move(host)) {}

  awaitable<Result<Datagram>> ReadPacket() override {
    // The flag asks for an address in front of each datagram. A connected flow has none on the
    // wire, so the request's destination is filled in below.
    auto r = co_await transport::uot::ReadServerDatagram(*c_, !connect_);
    if (!r.ok()) co_return r.error();
    Datagram d;
    d.payload = std::move(r->payload);
    if (connect_) {
      d.destination = dst_;
      d.host = host_;
    } else {
      d.destination = r->addr;
      d.host = std::move(r->host);
    }
    co_return d;
  }
  awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, AddrPort from) override {
    // The length field has two bytes, so 65535 is the largest payload it can express.
    if (b.size() > 0xFFFF) co_return Result<size_t>(Error::New("packet too large"));
    std::vector<uint8_t> out;
    // 21 is the largest header: 1 byte of family, 16 of address, 2 of port and 2 of length. An
    // IPv4 reply of 100 bytes takes 1 + 4 + 2 + 2 + 100 = 109 bytes, a connected one 102.
    out.reserve(b.size() + 21);
    if (!connect_) {
      IpAddr ip = from.addr.Unmap();
      out.push_back(ip.Is4() ? 0 : 1);
      out.insert(out.end(), ip.data(), ip.data() + ip.size());
      out.push_back(uint8_t(from.port >> 8));
      out.push_back(uint8_t(from.port));
    }
    out.push_back(uint8_t(b.size() >> 8));
    out.push_back(uint8_t(b.size()));
    out.insert(out.end(), b.begin(), b.end());
    auto w = co_await c_->Write(out);
    if (!w.ok()) co_return w.error();
    co_return b.size();
  }
  AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  void SetReadDeadline(TimePoint t) override { (void)c_->SetReadDeadline(t); }
  Error Close() override { return c_->Close(); }

 private:
  StreamConnPtr c_;
  bool connect_;
  AddrPort dst_;
  std::string host_;
};

// The packet-address form over a packet connection: each payload starts
// with its own address (1 IPv4, 2 IPv6; port).
class PacketAddrConn final : public PacketConn {
 public:
  // The marker is the source address given to the inner connection for each reply; the real source
  // travels inside the payload instead.
  explicit PacketAddrConn(PacketConnPtr inner, AddrPort marker) : inner_(std::move(inner)), marker_(marker) {}
  awaitable<Result<Datagram>> ReadPacket() override {
    auto r = co_await inner_->ReadPacket();
    if (!r.ok()) co_return r.error();
    auto d = transport::vmess::DecodePacketAddr(r->payload);
    // A payload that does not decode comes back as a read error, and NewPacketConnection ends the
    // session on it.
    if (!d.ok()) co_return d.error();
    Datagram out;
    out.destination = d->from->GetAddrPort().value_or(AddrPort{});
    out.payload.assign(d->payload.begin(), d->payload.end());
    co_return out;
  }
  awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, AddrPort from) override {
    auto enc = transport::vmess::EncodePacketAddr(from.addr.Unmap(), from.port, b);
    if (!enc.ok()) co_return enc.error();
    auto w = co_await inner_->WritePacket(*enc, marker_);
    if (!w.ok()) co_return w.error();
    co_return b.size();
  }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  Error Close() override { return inner_->Close(); }

 private:
  PacketConnPtr inner_;
  AddrPort marker_;
};

// A datagram connection of the multiplexer as a packet connection.
class DatagramPacketConn final : public PacketConn {
 public:
  explicit DatagramPacketConn(DatagramConnPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<Datagram>> ReadPacket() override {
    // One read takes at most 16384 bytes. The buffer is then cut to the received length and moved
    // into the result, which saves a copy.
    std::vector<uint8_t> b(16384);
    auto r = co_await inner_->ReadFrom(b);
    if (!r.ok()) co_return r.error();
    Datagram d;
    b.resize(r->first);
    d.payload = std::move(b);
    if (r->second) {
      if (auto ap = r->second->GetAddrPort(); ap && ap->addr.IsValid()) {
        d.destination = {ap->addr.Unmap(), ap->port};
      } else if (auto host = r->second->AddrString()) {
        d.host = *host;
        if (ap) d.destination.port = ap->port;
      }
    }
    co_return d;
  }
  // Not a coroutine: it hands back the inner operation, so b must stay valid until the caller has
  // awaited that.
  awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, AddrPort from) override {
    return inner_->WriteTo(b, udpAddr(from));
  }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(TimePoint t) override { (void)inner_->SetReadDeadline(t); }
  Error Close() override { return inner_->Close(); }

 private:
  DatagramConnPtr inner_;
};

// Inner flows keep the client's source, user and additions and take just the destination from the
// multiplexer. InAddr is not carried over, so NewPacketConnection falls back to the connection's
// local address.
ConnMetadata innerOf(const ConnMetadata& outer, const Metadata& dst) {
  ConnMetadata cm;
  cm.Source = outer.Source;
  cm.Additions = outer.Additions;
  cm.User = outer.User;
  cm.Destination.port = dst.DstPort;
  if (!dst.Host.empty())
    cm.DestinationHost = dst.Host;
  else
    cm.Destination.addr = dst.DstIP;
  return cm;
}

std::mutex vmessMuxMu;
std::shared_ptr<const VmessMuxServer> vmessMux;

// Returns a reference of its own: a server replaced meanwhile stays alive for the stream that uses
// it, and the mutex is not held while it runs.
std::shared_ptr<const VmessMuxServer> vmessMuxServer() {
  std::lock_guard l(vmessMuxMu);
  return vmessMux;
}

}  // namespace

void SetVmessMuxServer(VmessMuxServer server) {
  std::lock_guard l(vmessMuxMu);
  // An empty function uninstalls the server, and ParseSpecialFqdn then uses muxcool::Serve again.
  vmessMux = server ? std::make_shared<const VmessMuxServer>(std::move(server)) : nullptr;
}

// kPacketAddrName is not tested here, since it marks a packet connection and is handled in
// NewPacketConnection.
bool IsSpecialFqdn(std::string_view host) {
  return host == transport::smux::kMarkerHost || host == kVmessMuxName || host == kUoTName || host == kUoTV2Name;
}

// The random id goes into the flow keys NewPacket builds, so two listeners that hear from the same
// client do not share a tunnel key.
ListenerHandler::ListenerHandler(ListenerConfig config)
    : config_(std::move(config)), handlerId_(utils::NewUUIDV4().String()) {}

// Streams of the multiplexer come back here, so one special name may lie inside another, such as
// UDP over TCP within the multiplexer. For an ordinary stream the result carries no error,
// whatever became of the relay.
awaitable<Error> ListenerHandler::NewConnection(ContextPtr ctx, StreamConnPtr conn, ConnMetadata metadata) {
  if (!metadata.DestinationHost.empty() && IsSpecialFqdn(metadata.DestinationHost)) {
    auto op = ParseSpecialFqdn(std::move(ctx), std::move(conn), std::move(metadata));
    co_return co_await std::move(op);
  }
  Metadata m = metadataOf(config_, NetWork::TCP, metadata, conn->LocalAddr());
  auto op = config_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
  co_await std::move(op);
  co_return Error();
}

awaitable<Error> ListenerHandler::ParseSpecialFqdn(ContextPtr ctx, StreamConnPtr conn, ConnMetadata metadata) {
  // A reference into metadata, which the branches below clear or move. Each branch therefore has
  // to return without testing host again.
  const std::string& host = metadata.DestinationHost;
  if (host == transport::smux::kMarkerHost) {
    // Inner streams run on tasks of their own and may outlive this call.
    std::shared_ptr<ListenerHandler> self = weak_from_this().lock();
    // A handler that no shared_ptr owns cannot hand itself to those tasks. A new one with the same
    // config, but an id of its own, takes its place.
    if (!self) self = std::make_shared<ListenerHandler>(config_);
    transport::smux::ServerHandler h;
    h.MaxSendBps = config_.MuxOption.Brutal.Enabled ? utils::StringToBps(config_.MuxOption.Brutal.Up) : 0;
    h.ServeTCP = [self, ctx, metadata](StreamConnPtr s, Metadata dst) -> awaitable<void> {
      ConnMetadata inner = innerOf(metadata, dst);
      auto op = self->NewConnection(ctx, std::move(s), std::move(inner));
      (void)co_await std::move(op);
    };
    h.ServeUDP = [self, ctx, metadata](DatagramConnPtr d, Metadata dst) -> awaitable<void> {
      PacketConnPtr pc = std::make_shared<DatagramPacketConn>(std::move(d));
      ConnMetadata inner = innerOf(metadata, dst);
      auto op = self->NewPacketConnection(ctx, std::move(pc), std::move(inner));
      (void)co_await std::move(op);
    };
    auto st = co_await transport::smux::ServeCarrier(std::move(conn), std::move(h));
    co_return st.ok() ? Error() : st.error();
  }
  if (host == kVmessMuxName) {
    auto server = vmessMuxServer();
    std::shared_ptr<ListenerHandler> self = weak_from_this().lock();
    if (!self) self = std::make_shared<ListenerHandler>(config_);
    // Our own Mux.Cool server unless one was installed in its place.
    if (!server) {
      auto op = muxcool::Serve(std::move(self), std::move(ctx), std::move(conn), std::move(metadata));
      co_return co_await std::move(op);
    }
    auto op = (*server)(std::move(self), std::move(ctx), std::move(conn), std::move(metadata));
    co_return co_await std::move(op);
  }
  if (host == kUoTName) {
    // Here the stream itself names no destination and each datagram brings its own, so zeros stand
    // in until the first one arrives.
    metadata.DestinationHost.clear();
    metadata.Destination = {IpAddr::V4(0, 0, 0, 0), 0};
    auto pc = std::make_shared<UoTConn>(conn, false, AddrPort{}, "");
    auto op = NewPacketConnection(std::move(ctx), std::move(pc), std::move(metadata));
    co_return co_await std::move(op);
  }
  if (host == kUoTV2Name) {
    auto req = co_await transport::uot::ReadRequest(*conn);
    if (!req.ok()) co_return wrapf(req.error(), "read UoT request: {}", req.error());
    // Has to come before UoTConn is built, which takes the fixed destination of a connected flow
    // from metadata.
    setDestination(metadata, req->Destination);
    auto pc = std::make_shared<UoTConn>(conn, req->IsConnect, metadata.Destination, metadata.DestinationHost);
    auto op = NewPacketConnection(std::move(ctx), std::move(pc), std::move(metadata));
    co_return co_await std::move(op);
  }
  co_return Error::New("not special fqdn");
}

awaitable<void> ListenerHandler::HandleSocket(std::span<const uint8_t> target, StreamConnPtr conn, Additions extra) {
  // target is a view that is read when the coroutine runs, so the caller has to keep its bytes
  // until this operation has been awaited.
  Metadata m = adapter::inbound::NewSocket(target, *conn, config_.Type, config_.Additions);
  if (IsSpecialFqdn(m.Host)) {
    ConnMetadata cm = ConvertMetadata(m);
    // ConvertMetadata carries no additions over. The connection's own are set here and the
    // handler's are applied again by metadataOf once an inner flow starts.
    cm.Additions = std::move(extra);
    auto op = ParseSpecialFqdn(Context::Background(), conn, std::move(cm));
    Error err = co_await std::move(op);
    // conn was copied into the call above, not moved, so that it can still be closed here after an
    // error.
    if (err) (void)conn->Close();
    co_return;
  }
  adapter::inbound::ApplyAdditions(m, extra);
  auto op = config_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
  co_await std::move(op);
}

void ListenerHandler::NewPacket(ContextPtr, AddrPort key, std::vector<uint8_t> payload, PacketWriterPtr writer,
                                ConnMetadata metadata) {
  // Read before writer is moved into the slot below. That slot belongs to this one datagram, so
  // the end of a session does not empty it.
  AddrPtr lAddr = writer ? writer->LocalAddr() : nullptr;
  AddrPtr rAddr = udpAddr(metadata.Source);
  // TUN flows are keyed by their source alone; others by this handler too.
  if (config_.Type != Type::TUN)
    rAddr = net::NewCustomAddr(std::string(String(config_.Type)), handlerId_ + ":" + key.String(), rAddr);
  auto packet = std::make_shared<Packet>(std::move(payload), std::make_shared<WriterSlot>(std::move(writer)),
                                         std::move(rAddr), lAddr);
  Metadata m = metadataOf(config_, NetWork::UDP, metadata, lAddr);
  config_.Tunnel->HandleUDPPacket(std::move(packet), std::move(m));
}

awaitable<Error> ListenerHandler::NewPacketConnection(ContextPtr, PacketConnPtr conn, ConnMetadata metadata) {
  // The wrapper goes on before anything else uses conn, so the read loop, the reply slot and the
  // final Close all act on it.
  if (metadata.DestinationHost == kPacketAddrName)
    conn = std::make_shared<PacketAddrConn>(std::move(conn), AddrPort{IpAddr::V4(0, 0, 0, 0), metadata.Destination.port});
  // One session: the tunnel keys its NAT entry by the session's own id, so
  // two sessions from one source never share replies.
  const std::string session = utils::NewUUIDV4().String();
  AddrPtr rAddr = net::NewCustomAddr(std::string(String(config_.Type)), session, udpAddr(metadata.Source));
  AddrPtr lAddr = metadata.InAddr ? metadata.InAddr : conn->LocalAddr();
  auto slot = std::make_shared<WriterSlot>(conn);
  // The metadata of the flow's datagrams to one destination is built once,
  // when the destination changes (a flow mostly has one), and shared by
  // them: the tunnel copies it only for a datagram that changes it.
  ConnMetadata ends = metadata;
  std::shared_ptr<const Metadata> shared;
  Error err;
  for (;;) {
    auto read = co_await conn->ReadPacket();
    if (!read.ok()) {
      // Timeout, close, end of stream and cancellation are the usual ends of a session and give
      // the caller no error.
      if (!ShouldIgnorePacketError(read.error())) err = read.error();
      break;
    }
    // Destinations A, A, B, A lead to three builds: for the first A, for B and for A again. The
    // test on shared makes the first datagram build one even if its destination equals the
    // connection's own.
    if (!shared || read->destination != ends.Destination || read->host != ends.DestinationHost) {
      ends.Destination = read->destination;
      ends.DestinationHost = std::move(read->host);
      shared = std::make_shared<const Metadata>(metadataOf(config_, NetWork::UDP, ends, lAddr));
    }
    auto packet = std::make_shared<Packet>(std::move(read->payload), slot, rAddr, lAddr);
    config_.Tunnel->HandleSharedUDPPacket(std::move(packet), shared);
  }
  {
    // The block ends the guard's life, so the lock is free again before conn is closed.
    auto lock = slot->mu.Lock();
    auto guard = co_await std::move(lock);
    slot->writer.reset();
  }
  (void)conn->Close();
  co_return err;
}

void ListenerHandler::NewError(ContextPtr, const Error& err) {
  log::Warnln("{} listener get error: {}", String(config_.Type), err.Message());
}

Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig config) {
  return std::make_shared<ListenerHandler>(std::move(config));
}

bool ShouldIgnorePacketError(const Error& err) {
  if (!err) return false;
  return err.Is(ErrorKind::Timeout) || err.Is(ErrorKind::Closed) || err.Is(ErrorKind::Eof) ||
         err.Is(ErrorKind::Canceled);
}

ConnMetadata ConvertMetadata(const Metadata& m) {
  ConnMetadata cm;
  cm.Source = {m.SrcIP, m.SrcPort};
  cm.Destination.port = m.DstPort;
  // A host that is an IP literal is stored as an address, so DestinationHost is left for real
  // names and can be compared with the special ones.
  if (!m.Host.empty()) {
    if (auto ip = IpAddr::Parse(m.Host); ip.ok())
      cm.Destination.addr = ip->Unmap();
    else
      cm.DestinationHost = m.Host;
  } else {
    cm.Destination.addr = m.DstIP;
  }
  return cm;
}

Result<StreamConnPtr> Dialer::DialContext(ContextPtr, std::string_view network, std::string_view destination) const {
  // The three names are treated alike: the address family asked for is not passed on to HandleTcp.
  if (network == "tcp" || network == "tcp4" || network == "tcp6") return inner::HandleTcp(t_, destination, proxy_);
  return errorf("unsupported network {}", network);
}

Result<DatagramConnPtr> Dialer::ListenPacket(ContextPtr, std::string_view, std::string_view) const {
  return Error::New("unsupported ListenPacket");
}

}  // namespace krav::listener::sing
