/*
 * Three entrances lead to one decision: serveStream, serveHttp1 and serveH3 each turn their
 * request into a TunnelRequest, and serveRequest checks it, answers it and runs the handler. TCP
 * connections come through acceptLoop and serveConn, which picks HTTP/2 or HTTP/1.1 from the first
 * bytes; QUIC ones come through quicAcceptLoop and serveQuic. The tasks hold the service by
 * shared_ptr, so it must be owned by one before Start is called. mu_ guards the two listeners and
 * the list of live connections, which Close takes away; closed_ is atomic and read without it.
 */
#include "transport/trusttunnel/server.hpp"

#include "common/buf/buffer.hpp"
#include "common/error.hpp"
#include "common/lanes.hpp"
#include "common/log/log.hpp"
#include "net/conn/cached_conn.hpp"
#include "net/socket/accept_loop.hpp"
#include "net/socket/udp_conn.hpp"
#include "transport/quic/congestion_bridge.hpp"
#include "transport/trusttunnel/http1.hpp"
#include "transport/trusttunnel/packet.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace krav::transport::trusttunnel {

const Error& ErrCleartextNotLoopback() {
  static const Error e = errorf("trusttunnel: a service without TLS listens on loopback only");
  return e;
}

namespace {

// The TCP tunnel as the handler sees it: once the request is over, the
// response may no longer be written, so writes fail instead of reaching
// the finished stream.
class h2ConnWrapper final : public StreamConn {
 public:
  explicit h2ConnWrapper(StreamConnPtr s) : s_(std::move(s)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await s_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Held over the whole write, so CloseWrapper cannot finish while a write is still using the
    // stream.
    auto g = co_await access_.Lock();
    if (closed_) co_return ErrClosed();
    co_return co_await s_->Write(b);
  }
  // The relay's buffers reach the stream whole (HTTP/2 queues them as they
  // are).
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override {
    // Taken over before the first suspension, so the caller's object need not outlive the wait for
    // the lock.
    buf::Buffer owned = std::move(b);
    auto g = co_await access_.Lock();
    if (closed_) co_return ErrClosed();
    co_return co_await s_->WriteBuffer(std::move(owned));
  }
  Error Close() override { return s_->Close(); }
  Error CloseWrite() override { return s_->CloseWrite(); }
  AddrPtr LocalAddr() const override { return s_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return s_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return s_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->SetWriteDeadline(t); }
  std::shared_ptr<StreamConn> Upstream() const override { return s_; }

  // Waits for a write in progress, then makes later ones fail with ErrClosed. Reads and Close
  // still reach the stream.
  awaitable<void> CloseWrapper() {
    auto g = co_await access_.Lock();
    closed_ = true;
  }

 private:
  StreamConnPtr s_;
  AsyncMutex access_;
  bool closed_ = false;
};

// The UDP tunnel as the handler sees it. serveRequest has already taken the first frame off the
// stream to learn the destination, so the first ReadFrom gives that frame back from memory and
// later ones read the stream.
class serverPacketConn final : public DatagramConn {
 public:
  serverPacketConn(StreamConnPtr s, std::vector<uint8_t> first, AddrPtr firstTo)
      : s_(std::move(s)), first_(std::move(first)), firstTo_(std::move(firstTo)), haveFirst_(true) {}

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    if (std::exchange(haveFirst_, false)) {
      // A shorter b gets only the start and the rest is lost: of a first payload of 1200 bytes, a
      // b of 1000 takes 1000. Later frames that do not fit fail in ReadPacketFromClient instead.
      size_t n = std::min(b.size(), first_.size());
      std::copy_n(first_.begin(), n, b.begin());
      co_return std::pair<size_t, AddrPtr>{n, firstTo_};
    }
    auto into = buf::Buffer::With(b);
    auto to = co_await ReadPacketFromClient(*s_, into);
    if (!to.ok()) co_return to.error();
    co_return std::pair<size_t, AddrPtr>{into.Len(), std::make_shared<SocksAddr>(to->addr.Unmap(), to->port)};
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr from) override {
    SocksAddr src;
    if (from)
      if (auto ap = from->GetAddrPort(); ap && ap->addr.IsValid()) src = SocksAddr(ap->addr, ap->port);
    // A frame may go out as two writes, head then payload, so another sender must not get in
    // between.
    auto g = co_await writeMu_.Lock();
    auto payload = buf::Buffer::As(std::span<uint8_t>(const_cast<uint8_t*>(b.data()), b.size()));
    auto st = co_await WritePacketToClient(*s_, std::move(payload), src, Flusher());
    if (!st.ok()) co_return st.error();
    co_return b.size();
  }
  Error Close() override { return s_->Close(); }
  AddrPtr LocalAddr() const override { return s_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return s_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  StreamConnPtr s_;
  std::vector<uint8_t> first_;
  AddrPtr firstTo_;
  bool haveFirst_;
  AsyncMutex writeMu_;
};

// An HTTP/3 request as the tunnel's byte stream: reads give the request
// body, writes the response body.
class h3ServerBody final : public StreamConn {
 public:
  explicit h3ServerBody(quic::H3ServerRequestPtr r) : r_(std::move(r)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return r_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // The request's Write reports only an error, so success counts as all of b.
    if (Error e = co_await r_->Write(b)) co_return e;
    co_return b.size();
  }
  // Gives up the whole request, while CloseWrite only ends the response and leaves reads open.
  Error Close() override {
    r_->Cancel();
    return Error();
  }
  Error CloseWrite() override { return r_->End(); }
  AddrPtr LocalAddr() const override { return r_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return r_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override {
    (void)r_->SetReadDeadline(t);
    return r_->SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override { return r_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return r_->SetWriteDeadline(t); }

 private:
  quic::H3ServerRequestPtr r_;
};

// Gives an empty address when the peer has none or it is not an IP. An IPv4 address mapped into
// IPv6 becomes plain IPv4, so the handler sees one form of it.
SocksAddr sourceOf(const StreamConnPtr& s) {
  AddrPtr r = s->RemoteAddr();
  if (r)
    if (auto ap = r->GetAddrPort(); ap && ap->addr.IsValid()) return SocksAddr(ap->addr.Unmap(), ap->port, "tcp");
  return {};
}

std::string remoteText(const StreamConnPtr& s) {
  AddrPtr r = s->RemoteAddr();
  return r ? r->String() : "<nil>";
}

// A socket counts as being on a lane when its context is not the shared one.
bool ttSocketOnLane(const net::socket::UdpConn& u) { return &u.Context() != &runtime::IoContext(); }

// Covers the statuses serveRequest answers with. Only the HTTP/1.1 status line needs the words.
const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 501: return "Not Implemented";
    default: return "Bad Request";
  }
}

}  // namespace

// Static with self by value, so the coroutine's frame keeps the service alive until the tunnel
// ends; a member coroutine would hold only a bare this.
awaitable<void> Service::serveOne(std::shared_ptr<Service> self, h2::StreamPtr stream) {
  co_await self->serveStream(std::move(stream));
}

Service::Service(ServiceOptions options) : options_(std::move(options)) {
  if (!options_.Ctx) options_.Ctx = Context::Background();
}

Service::~Service() { (void)Close(); }

// HTTP/3 is set up first, so when it fails the TCP listener has not been started.
Status Service::Start(StreamListenerPtr listener, DatagramConnPtr packet, component::tls::ConfigPtr tls) {
  if (packet)
    if (auto st = startQuic(std::move(packet), tls); !st.ok()) return st;
  if (!listener) return Status{};
  if (!tls) {
    AddrPtr a = listener->Addr();
    // A listener with no address, or one that is not an IP, counts as not loopback and is refused.
    auto ap = a ? a->GetAddrPort() : std::nullopt;
    if (!ap || !ap->addr.IsLoopback()) return ErrCleartextNotLoopback();
  }
  // Set before the accept task starts, because serveConn reads it without a lock.
  tls_ = std::move(tls);
  {
    std::lock_guard l(mu_);
    listener_ = listener;
  }
  Spawn(acceptLoop(shared_from_this(), std::move(listener)), "trusttunnel accept");
  return Status{};
}

awaitable<void> Service::acceptLoop(std::shared_ptr<Service> self, StreamListenerPtr listener) {
  for (;;) {
    auto c = co_await listener->Accept();
    // Any accept error ends the loop for good; it is not tried again.
    if (!c.ok() || self->closed_) co_return;
    {
      std::lock_guard l(self->mu_);
      // Finished connections are swept out at each accept, so the list does not grow with every
      // connection ever made. Its weak pointers let Close reach the open ones without keeping any
      // alive.
      std::erase_if(self->live_, [](const auto& w) { return w.expired(); });
      self->live_.push_back(*c);
    }
    // On the connection's lane: its TLS reads and writes complete there.
    SpawnOn(net::socket::ConnStrand(*c), serveConn(self, *c), "trusttunnel connection");
  }
}

awaitable<void> Service::ServeConn(StreamConnPtr conn) { return serveConn(shared_from_this(), std::move(conn)); }

awaitable<void> Service::serveConn(std::shared_ptr<Service> self, StreamConnPtr conn) {
  // What the HTTP layers read and write: the connection itself, or the TLS stream over it.
  StreamConnPtr carrier = conn;
  if (self->tls_) {
    auto t = component::tls::Server(conn, self->tls_);
    if (!t.ok()) {
      (void)conn->Close();
      co_return;
    }
    if (auto h = co_await (*t)->Handshake(self->options_.Ctx); !h.ok()) {
      log::Debugln("[TrustTunnel] TLS handshake from {}: {}", conn->RemoteAddr() ? conn->RemoteAddr()->String() : "",
                   h.error().Message());
      (void)(*t)->Close();
      co_return;
    }
    carrier = *t;
  }
  // The stream's task may outlive the handler object: the coroutine takes
  // what it needs by value. Close ends every connection, so the service
  // lives no longer than its connections.
  // HTTP/2 (over TLS or cleartext) opens with its preface; anything else
  // is taken for HTTP/1.1.
  std::vector<uint8_t> first;
  // Compares only as many bytes as have arrived, so a partial preface still matches. "PRI" asks
  // for more, while "CONNECT" differs at its first letter and ends the loop below.
  auto isPreface = [&first] {
    return std::string_view(reinterpret_cast<const char*>(first.data()), first.size()) ==
           kH2Preface.substr(0, first.size());
  };
  while (first.size() < kH2Preface.size()) {
    size_t have = first.size();
    // Room for the preface and no more, so bytes after it stay in the carrier. If 10 of its 24
    // bytes came first, the next read asks for 14; the resize after the read cuts off what did not
    // arrive.
    first.resize(kH2Preface.size());
    auto n = co_await carrier->Read(std::span(first).subspan(have));
    if (!n.ok()) {
      (void)carrier->Close();
      co_return;
    }
    first.resize(have + *n);
    if (!isPreface()) break;
  }
  // The bytes read so far are the start of the HTTP/1.1 head and go along, as they cannot be read
  // from the carrier again.
  if (!isPreface()) {
    co_await self->serveHttp1(carrier, std::move(first));
    co_return;
  }
  // The preface has been taken off the carrier, so it is handed on with it for h2::Serve to see.
  carrier = std::make_shared<net::CachedConn>(carrier, std::move(first));
  // Made before the co_await: a temporary converted inside it would be
  // destroyed twice by this compiler's coroutines.
  std::function<awaitable<void>(h2::StreamPtr)> handler = [self](h2::StreamPtr s) {
    return serveOne(self, std::move(s));
  };
  co_await h2::Serve(carrier, std::move(handler));
  (void)carrier->Close();
}

// An HTTP/2 stream serves as both body and response: the handler's writes go to the stream that
// respond has answered on.
awaitable<void> Service::serveStream(h2::StreamPtr stream) {
  const auto& req = stream->RequestHeaders();
  TunnelRequest r;
  r.method = h2::Get(req, ":method");
  r.authority = h2::Get(req, ":authority");
  r.authorization = h2::Get(req, "proxy-authorization");
  r.body = stream;
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine's frame.
  // respond must therefore live until an awaited call ends, which holds because serveRequest owns
  // it in r.
  r.respond = [stream](int status) -> awaitable<Status> {
    co_return stream->Respond({{":status", std::to_string(status)}});
  };
  co_await serveRequest(std::move(r));
}

// read holds what serveConn took while looking for the preface. The loop adds up to 4096 bytes at
// a time and parses from the start again until the head is complete; a malformed head closes the
// connection without an answer.
awaitable<void> Service::serveHttp1(StreamConnPtr conn, std::vector<uint8_t> read) {
  std::optional<Http1Head> head;
  for (;;) {
    auto h = ParseHttp1Head(read);
    if (!h.ok()) {
      (void)conn->Close();
      co_return;
    }
    if (*h) {
      head = std::move(**h);
      break;
    }
    size_t have = read.size();
    read.resize(have + 4096);
    auto n = co_await conn->Read(std::span(read).subspan(have));
    if (!n.ok()) {
      (void)conn->Close();
      co_return;
    }
    read.resize(have + *n);
  }
  // Bytes after the head already belong to the tunnel. With a head of 120 bytes in 200 read, the
  // other 80 go in front of the connection, else the tunnel would lose its start.
  std::vector<uint8_t> rest(read.begin() + std::ptrdiff_t(head->size), read.end());
  StreamConnPtr body = rest.empty() ? conn : std::make_shared<net::CachedConn>(conn, std::move(rest));
  TunnelRequest r;
  r.method = head->method;
  r.authority = AuthorityOf(*head);
  r.authorization = head->authorization;
  r.body = body;
  // Only a 200 keeps the connection: the tunnel's bytes follow it unframed.
  r.respond = [body](int status) -> awaitable<Status> {
    std::string line = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonOf(status));
    // For 200 the empty line ends the head and the tunnel follows. A refusal states an empty body
    // and that the connection closes, which it does once serveRequest returns.
    line += status == 200 ? "\r\n" : "Content-Length: 0\r\nConnection: close\r\n\r\n";
    auto w = co_await body->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    if (!w.ok()) co_return w.error();
    co_return Status{};
  };
  co_await serveRequest(std::move(r));
  (void)conn->Close();
}

// Takes r by value, so the frame owns the body and respond for the whole tunnel. The user is
// checked first: a caller without a valid one gets 407 whatever its method or host.
awaitable<void> Service::serveRequest(TunnelRequest r) {
  const StreamConnPtr& stream = r.body;
  BasicAuth auth = parseBasicAuth(r.authorization);
  if (!CheckUser(options_.Users, auth)) {
    (void)co_await r.respond(407);
    log::Errorln("[TrustTunnel] process connection from {}: authorization failed", remoteText(stream));
    co_return;
  }
  if (r.method != "CONNECT") {
    (void)co_await r.respond(405);
    log::Errorln("[TrustTunnel] process connection from {}: unexpected HTTP method {}", remoteText(stream), r.method);
    co_return;
  }
  const std::string& host = r.authority;
  log::Debugln("[TrustTunnel] [{}] request from {}", auth.user, remoteText(stream));
  log::Debugln("[TrustTunnel] [{}] request to {}", auth.user, host);
  ConnRecord record;
  record.User = auth.user;
  record.Source = sourceOf(stream);

  if (host == kIcmpAuthority) {
    // No ICMP handler in this system.
    (void)co_await r.respond(501);
    co_return;
  }
  // The 200 goes out before the destination is parsed or the first UDP frame is read. Later
  // failures can therefore be shown only by closing the stream.
  if (auto st = co_await r.respond(200); !st.ok()) co_return;
  // A check request wants just the 200: it proves the credentials, and no handler runs.
  if (host == kCheckAuthority) co_return;
  if (host == kUdpAuthority) {
    // The handler needs a destination in its record, and for UDP only a frame carries one, so the
    // tunnel waits here for the client's first packet.
    auto b = buf::Buffer::NewPacket();
    auto to = co_await ReadPacketFromClient(*stream, b);
    if (!to.ok()) {
      b.Release();
      (void)stream->Close();
      log::Errorln("[TrustTunnel] read first packet of {}: {}", remoteText(stream), to.error().Message());
      co_return;
    }
    record.Destination = SocksAddr(to->addr.Unmap(), to->port);
    // Copied out so that b can be released now, however late the handler first reads.
    std::vector<uint8_t> first(b.Bytes().begin(), b.Bytes().end());
    b.Release();
    auto pc = std::make_shared<serverPacketConn>(stream, std::move(first),
                                                 std::make_shared<SocksAddr>(record.Destination));
    co_await options_.Handler->NewPacketConnection(options_.Ctx, pc, record);
    co_return;
  }
  auto dst = SocksAddr::Parse(host, "tcp");
  if (!dst.ok()) {
    (void)stream->Close();
    co_return;
  }
  // A host name is passed on as it stands, for the handler to resolve.
  record.Destination = dst->IsIp() ? SocksAddr(dst->Ip().Unmap(), dst->Port(), "tcp") : *dst;
  auto w = std::make_shared<h2ConnWrapper>(stream);
  co_await options_.Handler->NewConnection(options_.Ctx, w, record);
  // The handler may have left copies of w behind; after this their writes fail.
  co_await w->CloseWrapper();
}

// Owns packet, so the early failures close it. Only the first certificate is used, its chain
// joined into one PEM text with the leaf's key beside it.
Status Service::startQuic(DatagramConnPtr packet, const component::tls::ConfigPtr& tls) {
  if (!tls || tls->Certificates.empty()) {
    packet->Close();
    return errorf("trusttunnel: HTTP/3 needs a certificate");
  }
  quic::Listener::Options o;
  for (const auto& c : tls->Certificates.front().Chain) o.CertificatePEM += c.PEM();
  auto key = tls->Certificates.front().PrivateKey.PKCS8PEM();
  if (!key.ok()) {
    packet->Close();
    return key.error();
  }
  o.KeyPEM = *key;
  o.ALPN = {"h3"};
  o.Transport.MaxIdleTimeout = std::chrono::seconds(74);
  o.Transport.EarlyData = true;
  // The highest stream count QUIC can express. Each tunnel takes a stream, so this sets no
  // practical limit on tunnels per connection.
  o.Transport.PeerStreams = int64_t(1) << 60;
  o.Transport.PeerUniStreams = 8;  // the client's control and QPACK streams
  // Uploads grow to a client's download windows; every stream starts
  // smaller, as a server holds many.
  o.Transport.InitialStreamWindow = 512 * 1024;
  o.Transport.MaxStreamWindow = kQuicMaxStreamWindow;
  o.Transport.MaxConnWindow = kQuicMaxConnWindow;
  // The connections run on their socket's lane. A socket of the shared
  // context would wake a pool thread for every read and hand each batch
  // over to the lane: one thread change per read, both ways.
  if (auto* plain = dynamic_cast<net::socket::UdpConn*>(packet.get()); plain && !ttSocketOnLane(*plain))
    if (auto moved = plain->MoveTo(runtime::NextLane()); moved.ok()) packet = *moved;
  // A failed move is no error: packet is then still the socket passed in and is served where it
  // is.
  auto l = quic::Listener::Listen(std::move(packet), std::move(o));
  if (!l.ok()) return l.error();
  {
    std::lock_guard g(mu_);
    quicListener_ = *l;
  }
  Spawn(quicAcceptLoop(shared_from_this(), *l), "trusttunnel quic accept");
  return Status{};
}

awaitable<void> Service::quicAcceptLoop(std::shared_ptr<Service> self, quic::ListenerPtr listener) {
  for (;;) {
    auto c = co_await listener->Accept(Context::Background());
    if (!c.ok()) {
      // Close makes Accept fail too, so only an end that nobody asked for is logged.
      if (!self->closed_) log::Errorln("[TrustTunnel] HTTP3 server close: {}", c.error().Message());
      co_return;
    }
    if (self->closed_) co_return;
    const auto& o = self->options_;
    // A window of 0 or less becomes 32 packets.
    quic::SetCongestionController(**c, o.QUICCongestionControl, o.QUICCwnd > 0 ? o.QUICCwnd : 32, o.QUICBBRProfile);
    SpawnOn((*c)->GetExecutor(), serveQuic(self, *c), "trusttunnel quic connection");
  }
}

awaitable<void> Service::serveQuic(std::shared_ptr<Service> self, quic::ConnPtr conn) {
  // The request handler is stored with the connection's HTTP/3 server, so it holds the service
  // weakly. Each request locks it for its own length, and one that comes after the service is gone
  // is dropped.
  std::weak_ptr<Service> weak = self;
  auto h3 = quic::H3Server::New(conn, [weak](quic::H3ServerRequestPtr r) -> awaitable<void> {
    if (auto s = weak.lock()) co_await s->serveH3(std::move(r));
  });
  if (!h3.ok()) {
    (void)conn->CloseWithError(0x101, "");  // H3_GENERAL_PROTOCOL_ERROR
    co_return;
  }
  (*h3)->ServeAll();
  // The wait below lasts as long as the connection, which from here on no longer keeps the service
  // alive; its running requests do.
  self.reset();
  // The server lives while the connection does; this wait ends with it.
  (void)co_await conn->AcceptStream(Context::Background());
}

awaitable<void> Service::serveH3(quic::H3ServerRequestPtr r) {
  const auto& head = r->Head();
  TunnelRequest t;
  t.method = head.Method;
  t.authority = head.Authority;
  // HTTP/3 sends field names in lower case, so a plain comparison is enough. The first match
  // counts.
  for (const auto& [n, v] : head.Headers)
    if (n == "proxy-authorization") {
      t.authorization = v;
      break;
    }
  t.body = std::make_shared<h3ServerBody>(r);
  // Refusals end the response with their head.
  t.respond = [r](int status) -> awaitable<Status> {
    if (Error e = r->Respond(status, {}, status != 200)) co_return e;
    co_return Status{};
  };
  // The tunnel runs on another lane than its QUIC connection: a client's
  // tunnels all share that connection, whose lane is kept for its packets
  // (most of the sending work), while each tunnel's socket, dial and body
  // copies run elsewhere. On the connection's lane the two together bound
  // a download to one thread.
  if (runtime::OnLane() && runtime::LaneCount() > 1) {
    boost::asio::io_context* lane = &runtime::NextLane();
    // The next lane may be the connection's own; asking once more moves past it.
    if (lane == &runtime::LaneContext(runtime::LaneIndex())) lane = &runtime::NextLane();
    // Waits for the tunnel to end, so the request's hold on the service lasts as long as the
    // tunnel does.
    co_await asio::co_spawn(lane->get_executor(), serveRequest(std::move(t)), asio::use_awaitable);
    co_return;
  }
  co_await serveRequest(std::move(t));
}

// Null before HTTP/3 is started and again after Close.
AddrPtr Service::QuicAddr() const {
  std::lock_guard g(mu_);
  return quicListener_ ? quicListener_->Addr() : nullptr;
}

Error Service::Close() {
  // Only the first call does the work, so the destructor may follow an explicit Close. Being set
  // before the sockets close, the flag also tells the accept loops that their error is expected.
  if (closed_.exchange(true)) return Error();
  // Moved out under the lock and closed after it, since closing can wait and other tasks need mu_
  // meanwhile.
  StreamListenerPtr l;
  quic::ListenerPtr q;
  std::vector<std::weak_ptr<StreamConn>> live;
  {
    std::lock_guard g(mu_);
    l = std::move(listener_);
    q = std::move(quicListener_);
    live.swap(live_);
  }
  Error err;
  if (l) err = l->Close();
  for (auto& w : live)
    if (auto c = w.lock()) (void)c->Close();
  // Closes every QUIC connection, then the socket.
  if (q) q->Close();
  // Only the TCP listener's error is reported.
  return err;
}

}  // namespace krav::transport::trusttunnel
