/*
 * Client side of a proxy protocol that runs over a shared QUIC connection. openStream finds or
 * makes the connection, and connect authenticates it on a control stream before publishing it as
 * session_. DialTCP then turns one stream into a byte connection, while DialUDP uses a stream only
 * to set up and hold a UDP session whose packets travel as datagrams. One receive task per
 * connection reassembles those datagrams and puts them into the queue registered for their session
 * id. mu_ guards the client's current session and the reassembly, and reconnectMu_ lets one caller
 * at a time open a stream or reconnect.
 */
#include "transport/hysteria/client.hpp"

#include "common/netip.hpp"
#include "transport/hysteria2/hop.hpp"

#include <sodium.h>

#include <charconv>

namespace krav::transport::hysteria {

namespace {

// Loops because a stream read may return fewer bytes than asked for; on an error the bytes already
// taken are lost to the caller.
awaitable<Status> HyReadExact(quic::Stream& s, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await s.Read(b.subspan(got));
    if (!n.ok()) co_return n.error();
    got += *n;
  }
  co_return Status{};
}

// The fixed part is 7 bytes and ends in the big-endian length of the message. With b[5] = 1 and
// b[6] = 4, m is 260 and the buffer grows to 267 before parsing. Reading exactly that much
// matters: on a TCP stream the payload follows directly.
awaitable<Result<ServerResponse>> HyReadResponse(quic::Stream& s) {
  std::vector<uint8_t> b(7);
  if (auto r = co_await HyReadExact(s, b); !r.ok()) co_return r.error();
  size_t m = size_t(b[5]) << 8 | b[6];
  b.resize(7 + m);
  if (m) {
    if (auto r = co_await HyReadExact(s, std::span(b).subspan(7)); !r.ok()) co_return r.error();
  }
  co_return ParseServerResponse(b)->Value;
}

// Same scheme as HyReadResponse with a 19-byte fixed part, whose last two bytes give the message
// length.
awaitable<Result<ServerHello>> HyReadHello(quic::Stream& s) {
  std::vector<uint8_t> b(19);
  if (auto r = co_await HyReadExact(s, b); !r.ok()) co_return r.error();
  size_t m = size_t(b[17]) << 8 | b[18];
  b.resize(19 + m);
  if (m) {
    if (auto r = co_await HyReadExact(s, std::span(b).subspan(19)); !r.ok()) co_return r.error();
  }
  co_return ParseServerHello(b)->Value;
}

// A closed stream is abandoned both ways.
Error HyCloseStream(const quic::StreamPtr& s) {
  s->CancelRead(0);
  return s->CloseWrite();
}

// A proxied TCP connection on one QUIC stream. When it is made before the server has answered, the
// first Read takes the answer off the stream ahead of the payload, and a rejection surfaces there;
// Write does not wait for it.
class HyTcpConn final : public StreamConn {
 public:
  HyTcpConn(quic::StreamPtr s, AddrPtr local, AddrPtr remote, bool established)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)), established_(established) {}
  ~HyTcpConn() override { (void)Close(); }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!established_) {
      auto r = co_await HyReadResponse(*s_);
      if (!r.ok()) {
        (void)Close();
        co_return r.error();
      }
      if (!r->OK) {
        (void)Close();
        co_return errorf("connection rejected: {}", r->Message);
      }
      established_ = true;
    }
    co_return co_await s_->Read(b);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return s_->Write(b); }
  Error CloseWrite() override { return s_->CloseWrite(); }
  Error Close() override {
    // The destructor closes again after an explicit Close, so only the first call touches the
    // stream.
    if (closed_.exchange(true)) return {};
    return HyCloseStream(s_);
  }
  AddrPtr LocalAddr() const override { return local_; }
  AddrPtr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override { return s_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  quic::StreamPtr s_;
  AddrPtr local_, remote_;
  // Changed by Read alone and without a lock, so a connection may have only one reader at a time.
  bool established_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// Packets on their way from the receive task to one UDP connection's ReadFrom. mu guards the
// contents, while ready only wakes a waiting reader and is no exact count of what is queued.
struct Client::Queue {
  std::mutex mu;
  std::deque<UDPConn::Packet> q;
  bool closed = false;
  AsyncSemaphore ready{0};
  void Put(UDPConn::Packet p) {
    {
      std::lock_guard l(mu);
      // A full queue drops the new packet and keeps the older ones, so a slow reader never holds
      // up the receive task that serves all sessions of the connection.
      if (closed || q.size() >= kUdpQueueSize) return;
      q.push_back(std::move(p));
    }
    ready.Release();
  }
  void Shut() {
    {
      std::lock_guard l(mu);
      closed = true;
    }
    // Wakes a reader waiting on an empty queue, which would otherwise not notice the close.
    ready.Release();
  }
};

// State tied to one QUIC connection. Streams and UDP connections keep using the session they were
// opened on, even after the client has moved to a newer one.
struct Client::Session {
  quic::ConnPtr conn;
  quic::StreamPtr control;
  std::shared_mutex udpMu;
  // Queues by the session id the server assigned; receive looks them up under a shared lock,
  // DialUDP and Close change the map under an exclusive one.
  std::map<uint32_t, std::shared_ptr<Queue>> udp;
  bool replaced = false;  // under the client's mu_
};

namespace {

// A UDP session: packets leave as datagrams on the connection and arrive through q_. The stream
// st_ carries no packets; it stands for the session's lifetime, and its end closes this object.
class HyPktConn final : public UDPConn, public std::enable_shared_from_this<HyPktConn> {
 public:
  HyPktConn(std::shared_ptr<Client::Session> s, quic::StreamPtr st, uint32_t id, std::shared_ptr<Client::Queue> q)
      : s_(std::move(s)), st_(std::move(st)), id_(id), q_(std::move(q)) {}
  ~HyPktConn() override { (void)Close(); }

  // Reads and discards whatever comes on the stream until it fails, then closes the UDP
  // connection. The weak pointer keeps this task from holding alive a connection its user has
  // dropped.
  static awaitable<void> Hold(std::weak_ptr<HyPktConn> weak, quic::StreamPtr st) {
    std::vector<uint8_t> scratch(1024);
    for (;;) {
      auto n = co_await st->Read(scratch);
      if (!n.ok()) break;
    }
    if (auto self = weak.lock()) (void)self->Close();
  }

  // Looks into the queue before it waits, so packets queued before a close are still delivered and
  // only then comes the "closed" error.
  awaitable<Result<Packet>> ReadFrom(ContextPtr ctx) override {
    for (;;) {
      {
        std::lock_guard l(q_->mu);
        if (!q_->q.empty()) {
          Packet p = std::move(q_->q.front());
          q_->q.pop_front();
          co_return p;
        }
        if (q_->closed) co_return errorf("closed");
      }
      // A permit may be stale: a packet found at once is taken without using up its permit. A
      // later call then passes here with nothing queued, and the loop simply waits again.
      if (auto a = co_await q_->ready.Acquire(ctx); !a.ok()) co_return a.error();
    }
  }

  Error WriteTo(std::span<const uint8_t> data, const std::string& address) override {
    auto hp = SplitHostPort(address);
    if (!hp.ok()) return hp.error();
    unsigned port = 0;
    auto& ps = hp->second;
    auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
    // The whole text must be a number: "53x" stops short of the end and is refused, as is 65536.
    if (ec != std::errc() || p != ps.data() + ps.size() || port > 65535) return errorf("invalid port");
    // Tried first as a single message; splitting happens only if the connection says the datagram
    // is too large.
    UdpMessage m{id_, hp->first, uint16_t(port), 0, 0, 1, data};
    std::vector<uint8_t> b;
    m.Pack(b);
    size_t fits = 0;
    // On a too-large error fits receives the size the fragments must keep to.
    Error e = s_->conn->SendDatagram(b, &fits);
    if (!e || !e.Is(quic::ErrDatagramTooLarge())) return e;
    // The uniform draw gives 0 to 65534, so the id lies in 1 to 65535 and never equals the 0 of an
    // unsplit message.
    m.MsgID = uint16_t(1 + randombytes_uniform(65535));
    for (auto& f : FragUdpMessage(m, fits)) {
      f.Pack(b);
      // Stops at the first failure; fragments already sent are not taken back.
      if (Error fe = s_->conn->SendDatagram(b)) return fe;
    }
    return {};
  }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    {
      std::unique_lock l(s_->udpMu);
      auto it = s_->udp.find(id_);
      // Erases the entry only if it is still this connection's queue: DialUDP overwrites an entry
      // when an id comes again, and a late close must not remove the newer one.
      if (it != s_->udp.end() && it->second == q_) s_->udp.erase(it);
    }
    q_->Shut();
    return HyCloseStream(st_);
  }
  AddrPtr LocalAddr() const override { return s_->conn->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return st_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return st_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return st_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<Client::Session> s_;
  quic::StreamPtr st_;
  uint32_t id_;
  std::shared_ptr<Client::Queue> q_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<ClientPtr> Client::New(ClientOptions o) {
  // Dial is required since connect calls it unchecked; Congestion may stay empty.
  if (!o.Dial) return errorf("hysteria: no QUIC dialer");
  return ClientPtr(new Client(std::move(o)));
}

Client::~Client() { (void)Close(); }

int Client::Connects() const {
  std::lock_guard l(mu_);
  return connects_;
}

bool Client::Connected() const {
  std::lock_guard l(mu_);
  return session_ && !session_->conn->Err();
}

uint64_t Client::LastCongestionRate() const {
  std::lock_guard l(mu_);
  return lastRate_;
}

Error Client::Close() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    // Taken out under the lock and closed outside it. A second Close finds no session and returns
    // no error.
    s = std::exchange(session_, nullptr);
  }
  if (s) return s->conn->CloseWithError(kCloseOk, "");
  return {};
}

// Dials, authenticates and installs a new session. openStream calls it with reconnectMu_ held, so
// two connects never run at once. Until the server has accepted, session_ is untouched, and a
// failed attempt leaves the former session in place.
awaitable<Result<std::shared_ptr<Client::Session>>> Client::connect(PacketDialerPtr pd) {
  auto dialed = co_await opt_.Dial(pd);
  if (!dialed.ok()) co_return dialed.error();
  auto s = std::make_shared<Session>();
  s->conn = *dialed;
  auto fail = [&](Error e) -> Error {
    (void)s->conn->CloseWithError(kCloseProtocolError, "protocol error");
    return e;
  };
  auto ctx = Context::WithTimeout(pd->Context(), std::chrono::seconds(10));
  auto control = co_await s->conn->OpenStream(ctx.first);
  // Releases the timeout as soon as the stream is open; it bounds that step only.
  ctx.second(Error{});
  if (!control.ok()) co_return fail(control.error());
  s->control = *control;
  auto hello = EncodeClientHello(opt_.SendBps, opt_.RecvBps,
                                 std::span(reinterpret_cast<const uint8_t*>(opt_.Auth.data()), opt_.Auth.size()));
  if (auto w = co_await s->control->Write(hello); !w.ok()) co_return fail(w.error());
  auto sh = co_await HyReadHello(*s->control);
  if (!sh.ok()) co_return fail(sh.error());
  if (!sh->OK) {
    (void)s->conn->CloseWithError(kCloseAuthError, "auth error");
    co_return errorf("auth error: {}", sh->Message);
  }
  if (opt_.Congestion) {
    // A server announcing no receive rate gets our own send rate rather
    // than a window of nothing.
    uint64_t rate = sh->RecvBPS ? sh->RecvBPS : opt_.SendBps;
    auto cc = opt_.Congestion(rate);
    // A controller that cannot be made is no reason to fail: the connection goes on without it and
    // lastRate_ keeps its former value.
    if (cc.ok()) {
      (void)s->conn->SetController(*cc);
      std::lock_guard l(mu_);
      lastRate_ = rate;
    }
  }
  std::shared_ptr<Session> old;
  {
    std::lock_guard l(mu_);
    ++connects_;
    old = std::exchange(session_, s);
    // Set under the same lock that receive holds while it checks the flag and feeds defrag_, so
    // from here on no fragment of the old connection can mix with those of the new one.
    if (old) old->replaced = true;
  }
  // The replaced connection's receiver must stop feeding the reassembly.
  if (old) (void)old->conn->CloseWithError(kCloseOk, "");
  Spawn(receive(shared_from_this(), s), "hysteria datagrams");
  co_return s;
}

// Returns the stream together with its session, because a UDP session must register its queue on
// the very connection that carries its stream.
awaitable<Result<std::pair<std::shared_ptr<Client::Session>, quic::StreamPtr>>> Client::openStream(PacketDialerPtr pd) {
  // Held to the end, also across a reconnect: callers arriving meanwhile wait and then find the
  // new session instead of dialing their own.
  auto guard = co_await reconnectMu_.Lock();
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    if (closed_) co_return errorf("closed");
    s = session_;
  }
  if (!s) {
    auto c = co_await connect(pd);
    if (!c.ok()) co_return c.error();
    s = *c;
  }
  auto st = s->conn->OpenStreamNow();
  if (st.ok()) co_return std::pair{s, *st};
  // The stream limit passes as streams close: no reason to replace a
  // connection that lives.
  if (st.error().Temporary() || st.error().Is(quic::ErrStreamLimit())) co_return st.error();
  // Other errors count as a dead connection, which is replaced once; if the fresh one gives no
  // stream either, its error goes to the caller.
  auto c = co_await connect(pd);
  if (!c.ok()) co_return c.error();
  s = *c;
  st = s->conn->OpenStreamNow();
  if (!st.ok()) co_return st.error();
  co_return std::pair{s, *st};
}

awaitable<void> Client::receive(std::shared_ptr<Client> self, std::shared_ptr<Session> s) {
  std::weak_ptr<Client> weak = self;
  self.reset();  // the client may go while its connection lives
  for (;;) {
    auto d = co_await s->conn->ReceiveDatagram(Context::Background());
    if (!d.ok()) co_return;
    // A strong reference for this datagram only. It is gone before the next wait, so an idle
    // connection does not keep the client alive.
    auto c = weak.lock();
    if (!c) co_return;
    UdpMessage m;
    // A datagram that does not parse is skipped and does not end the loop.
    if (m.Unpack(*d)) continue;
    std::optional<UdpMessage> whole;
    {
      std::lock_guard l(c->mu_);
      if (s->replaced) co_return;
      whole = c->defrag_.Feed(m);
      if (whole) {
        // Lock order is mu_, then udpMu, then the queue's mu; taking mu_ while holding one of the
        // others could deadlock with this task.
        std::shared_lock ul(s->udpMu);
        auto it = s->udp.find(whole->SessionID);
        // Packets for an id without a queue are dropped, such as those arriving after the UDP
        // connection closed.
        if (it != s->udp.end()) {
          // An IPv6 host needs brackets before the port is added: 2001:db8::1 with port 53 becomes
          // [2001:db8::1]:53, while a name or IPv4 address stays as it is.
          std::string addr = whole->Host.find(':') != std::string::npos ? "[" + whole->Host + "]" : whole->Host;
          it->second->Put({std::vector<uint8_t>(whole->Data.begin(), whole->Data.end()),
                           addr + ":" + std::to_string(whole->Port)});
        }
      }
    }
  }
}

awaitable<Result<StreamConnPtr>> Client::DialTCP(std::string host, uint16_t port, PacketDialerPtr pd) {
  auto o = co_await openStream(pd);
  if (!o.ok()) co_return o.error();
  auto [s, st] = *o;
  auto req = EncodeClientRequest(false, host, port);
  if (auto w = co_await st->Write(req); !w.ok()) {
    (void)HyCloseStream(st);
    co_return w.error();
  }
  // Without FastOpen a rejection fails the dial itself. With it the dial returns right after the
  // request is written, and the connection's first Read handles the answer.
  if (!opt_.FastOpen) {
    auto r = co_await HyReadResponse(*st);
    if (!r.ok()) {
      (void)HyCloseStream(st);
      co_return r.error();
    }
    if (!r->OK) {
      (void)HyCloseStream(st);
      co_return errorf("connection rejected: {}", r->Message);
    }
  }
  co_return StreamConnPtr(
      std::make_shared<HyTcpConn>(st, s->conn->LocalAddr(), s->conn->RemoteAddr(), !opt_.FastOpen));
}

// Waits for the answer whatever FastOpen says, since the answer carries the session id that both
// directions need. The request names no target; each packet carries its own address.
awaitable<Result<UDPConnPtr>> Client::DialUDP(PacketDialerPtr pd) {
  auto o = co_await openStream(pd);
  if (!o.ok()) co_return o.error();
  auto [s, st] = *o;
  auto req = EncodeClientRequest(true, "", 0);
  if (auto w = co_await st->Write(req); !w.ok()) {
    (void)HyCloseStream(st);
    co_return w.error();
  }
  auto r = co_await HyReadResponse(*st);
  if (!r.ok()) {
    (void)HyCloseStream(st);
    co_return r.error();
  }
  if (!r->OK) {
    (void)HyCloseStream(st);
    co_return errorf("connection rejected: {}", r->Message);
  }
  auto q = std::make_shared<Queue>();
  {
    std::unique_lock l(s->udpMu);
    // From here receive can deliver; packets for this id that came earlier found no queue and were
    // dropped.
    s->udp[r->UDPSessionID] = q;
  }
  auto pc = std::make_shared<HyPktConn>(s, st, r->UDPSessionID, q);
  // pc turns into a weak pointer in this call, so the task does not own the connection.
  Spawn(HyPktConn::Hold(pc, st), "hysteria udp hold");
  co_return UDPConnPtr(pc);
}

// Prepares the packet socket for the chosen protocol and dials QUIC over it. An empty protocol
// means "udp"; port hopping applies only there, as the other accepted protocol takes the
// single-socket branch even when ports are set.
awaitable<Result<quic::ConnPtr>> QUICDial(const DialSettings& set, PacketDialerPtr pd) {
  if (set.Protocol == "faketcp") co_return errorf("faketcp is not supported on this platform");
  if (!set.Protocol.empty() && set.Protocol != "udp" && set.Protocol != "wechat-video")
    co_return errorf("unsupported protocol: {}", set.Protocol);
  auto remote = co_await pd->RemoteAddr(set.Server);
  if (!remote.ok()) co_return remote.error();
  DatagramConnPtr pc;
  if (set.Protocol != "wechat-video" && !set.Ports.empty()) {
    auto ports = ParsePorts(set.Ports);
    if (!ports.ok()) co_return ports.error();
    auto ap = (*remote)->GetAddrPort();
    // Hopping combines one IP address with many ports, so an address without an IP cannot be used.
    if (!ap) co_return errorf("hysteria: the server address is not an IP address");
    hysteria2::HopOptions h;
    h.Server = ap->addr;
    h.Ports = *ports;
    // Equal bounds make the hop interval fixed rather than random within a range.
    h.MinInterval = h.MaxInterval = set.HopInterval;
    AddrPtr r = *remote;
    // Captures pd and r by value, because the hopping connection may open further sockets after
    // this function has returned.
    h.Listen = [pd, r]() -> awaitable<Result<DatagramConnPtr>> { co_return co_await pd->ListenPacket(r); };
    if (set.Obfs) h.Obfs = NewXPlusPacketObfs(set.Obfs);
    auto hc = co_await hysteria2::HopConn::New(std::move(h));
    if (!hc.ok()) co_return hc.error();
    pc = *hc;
  } else {
    auto sock = co_await pd->ListenPacket(*remote);
    if (!sock.ok()) co_return sock.error();
    pc = *sock;
    if (set.Protocol == "wechat-video")
      pc = hysteria2::NewObfsConn(pc, NewWeChatPacketObfs(set.Obfs));
    else if (set.Obfs)
      pc = hysteria2::NewObfsConn(pc, NewXPlusPacketObfs(set.Obfs));
  }
  auto c = co_await quic::Conn::Dial(pd->Context(), pc, *remote, set.Tls, set.Quic);
  // When the dial fails nobody else will use the socket, so it is closed here.
  if (!c.ok()) {
    (void)pc->Close();
    co_return c.error();
  }
  co_return *c;
}

}  // namespace krav::transport::hysteria
