/*
 * Serves Snell streams from accept to close. The front hands each connection to serve, which puts
 * the optional obfs layer and the key's layer on it and then handles one request after another
 * until one fails or allows no successor. A connect is relayed by the tunnel through a connection
 * object that frames the reply and its end; a UDP association turns each frame into a packet for
 * the tunnel, and the replies share the stream under one lock. The reader that took the header
 * goes on to the body's handler, because it may already hold bytes of the body.
 */
#include "listener/snell/snell.hpp"

#include "adapter/inbound/builders.hpp"
#include "common/log/log.hpp"
#include "common/utils/uuid.hpp"
#include "listener/front/front.hpp"
#include "listener/safety/prologue.hpp"
#include "net/conn/bufio_reader.hpp"
#include "net/conn/custom_addr.hpp"
#include "transport/shadowsocks/shadowaead.hpp"
#include "transport/simpleobfs/simpleobfs.hpp"
#include "transport/snell/snell.hpp"

#include <atomic>
#include <mutex>

namespace krav::listener::snell {

using adapter::inbound::Additions;
namespace ts = transport::snell;

namespace {

constexpr size_t kRequestBuffer = 4096;
constexpr uint8_t kRemoteEofCode = 101;
constexpr std::string_view kRemoteEof = "Remote EOF";

// The key's layer reports a zero-length chunk as an error, though here it is the regular end of a
// request; the readers below use this to tell it from a real failure.
bool snellIsZeroChunk(const Error& e) { return e == transport::shadowsocks::shadowaead::ErrZeroChunk(); }

// Host text, port and the stream's two ends as the flow's metadata; the
// listener's additions after them.
Metadata snellMetadata(NetWork network, std::string_view host, uint16_t port, const StreamConn& conn,
                       const Additions& additions) {
  Metadata m;
  m.NetWork = network;
  m.Type = Type::SNELL;
  m.DstPort = port;
  if (auto ip = IpAddr::Parse(host); ip.ok())
    m.DstIP = ip->Unmap();
  else
    m.Host = std::string(host);
  adapter::inbound::WithSrcAddr(conn.RemoteAddr())(m);
  adapter::inbound::WithInAddr(conn.LocalAddr())(m);
  adapter::inbound::ApplyAdditions(m, additions);
  return m;
}

// One TCP request as the tunnel sees it: the reply byte goes in front of
// the first data; its end is a zero-length chunk (reuse) or the stream's
// close, or the "Remote EOF" reply when nothing was sent back.
class SnellRequestConn final : public StreamConn, public std::enable_shared_from_this<SnellRequestConn> {
 public:
  SnellRequestConn(ts::SnellPtr s, std::shared_ptr<net::BufferedReader> r, bool reuse, Executor ex)
      : s_(std::move(s)), r_(std::move(r)), reuse_(reuse), ex_(std::move(ex)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await r_->Read(b);
    // The tunnel sees the end mark as a plain end of file. Only this case sets clientEnded_: a
    // stream that really ended or failed has no next request.
    if (!n.ok() && snellIsZeroChunk(n.error())) {
      clientEnded_ = true;
      co_return ErrEof();
    }
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto guard = co_await mu_.Lock();
    // After Finish the stream may already carry the next request, so a late write of this one must
    // not reach it.
    if (finished_) co_return ErrClosed();
    if (replyWritten_) co_return co_await s_->Write(b);
    // Reply byte and first data leave in one write: 100 bytes of data go out as 101. An empty
    // first write still sends the reply byte.
    std::vector<uint8_t> out;
    out.reserve(b.size() + 1);
    out.push_back(ts::kReplyTunnel);
    out.insert(out.end(), b.begin(), b.end());
    auto w = co_await s_->Write(out);
    if (!w.ok()) co_return w.error();
    // Set only once the write succeeded; after a failed first write, Finish still takes the error
    // reply's path.
    replyWritten_ = true;
    // The caller's own bytes, without the reply byte: 100 in the example, not 101.
    co_return b.size();
  }
  // Both end the request; the closing write runs on its own task (these
  // calls cannot wait), and Finish waits for it.
  Error CloseWrite() override { return Close(); }
  Error Close() override {
    // Only the first call starts the task; it needs no lock, since this function cannot wait for
    // mu_.
    if (closeAsked_.exchange(true)) return {};
    auto self = shared_from_this();
    // The connection is passed as a parameter, which the coroutine's frame keeps; a capture would
    // die with the lambda while the task is still suspended.
    SpawnOn(ex_, [](std::shared_ptr<SnellRequestConn> c) -> awaitable<void> { (void)co_await c->Finish(); }(self),
            "snell request end");
    return {};
  }
  // Ends the request once: the end mark, the stream's close, or the error
  // reply; both errors of the last case joined.
  awaitable<Error> Finish() {
    // Waits for a write in progress, so the end never lands in the middle of data. Whoever comes
    // second, the closing task or handleTCP, gets the first one's result.
    auto guard = co_await mu_.Lock();
    if (finished_) co_return finishErr_;
    // Set before the writes below: a failed end is not tried again.
    finished_ = true;
    Error err;
    if (replyWritten_) {
      if (reuse_) {
        std::span<const uint8_t> endMark;
        auto w = co_await s_->Write(endMark);
        if (!w.ok()) err = w.error();
      } else {
        err = s_->Close();
      }
    } else {
      auto reply = ts::ErrorReply(kRemoteEofCode, kRemoteEof);
      auto w = co_await s_->Write(reply);
      // With reuse the error reply alone ends the request and the stream stays open for the next
      // one.
      Error closeErr = reuse_ ? Error() : s_->Close();
      if (!w.ok() && closeErr)
        err = Error::New(w.error().Message() + "\n" + closeErr.Message());
      else if (!w.ok())
        err = w.error();
      else
        err = closeErr;
    }
    finishErr_ = err;
    co_return err;
  }
  // The client sent its end mark: the stream is at the next request.
  bool ClientEnded() const { return clientEnded_; }
  // After Finish.
  bool ReplyWritten() const { return replyWritten_; }

  AddrPtr LocalAddr() const override { return s_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return s_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return s_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  ts::SnellPtr s_;
  std::shared_ptr<net::BufferedReader> r_;
  bool reuse_;
  Executor ex_;
  // Held across the stream's writes, hence an async mutex; it also orders finishErr_.
  AsyncMutex mu_;
  bool replyWritten_ = false;  // under mu_
  bool finished_ = false;      // under mu_
  Error finishErr_;
  std::atomic<bool> closeAsked_{false};
  // Set by the reading side, which does not take mu_.
  std::atomic<bool> clientEnded_{false};
};

// All packets of one association: the stream, its write lock, the
// association's own local address.
struct SnellAssociation {
  ts::SnellPtr s;
  // Packets of one association can be answered at the same time; the lock lets one response out at
  // a time.
  AsyncMutex writeMu;
  AddrPtr local;
};

class SnellPacket final : public UDPPacket {
 public:
  SnellPacket(std::shared_ptr<SnellAssociation> a, std::vector<uint8_t> data, AddrPtr dst)
      : a_(std::move(a)), data_(std::move(data)), dst_(std::move(dst)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  // The swap frees the memory at once, where clear() would keep the capacity. WriteBack still
  // works afterwards, as it does not use data_.
  void Drop() override { std::vector<uint8_t>().swap(data_); }
  AddrPtr LocalAddr() const override { return a_->local; }
  // Without a source the request's destination names the reply; a
  // destination given by name has no address to name: the reply fails.
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr from) override {
    AddrPtr src = from ? from : dst_;
    auto guard = co_await a_->writeMu.Lock();
    co_return co_await ts::WritePacketResponse(*a_->s, src, b);
  }

 private:
  // Shared, so that a reply arriving after handleUDP has returned still finds the stream object
  // and the lock.
  std::shared_ptr<SnellAssociation> a_;
  std::vector<uint8_t> data_;
  AddrPtr dst_;
};

// Trimmed, non-empty parts of a "," list, joined again.
std::string snellCleanListen(std::string_view listen) {
  std::string out;
  size_t start = 0;
  // " a, ,b" gives "a,b". The last part sets end to the size and start one past it, which ends the
  // loop; an empty list makes one pass and adds nothing.
  while (start <= listen.size()) {
    size_t end = listen.find(',', start);
    if (end == std::string_view::npos) end = listen.size();
    std::string_view part = listen.substr(start, end - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) {
      if (!out.empty()) out += ',';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

awaitable<Status> snellReadExactly(net::BufferedReader& r, std::span<uint8_t> b) {
  size_t off = 0;
  while (off < b.size()) {
    auto n = co_await r.Read(b.subspan(off));
    if (!n.ok()) co_return n.error();
    // A read of nothing without an error would otherwise repeat forever.
    if (*n == 0) co_return net::ErrNoProgress();
    off += *n;
  }
  co_return Status();
}

awaitable<Result<RequestHeader>> snellReadHeader(net::BufferedReader& r) {
  std::vector<uint8_t> got;
  for (;;) {
    auto p = ParseRequestHeader(got);
    if (!p.ok()) co_return p.error();
    if (p->header) co_return std::move(*p->header);
    size_t have = got.size();
    // Grows to exactly what the parser asked for, so bytes after the header stay in r. A connect
    // with a 5-byte client id and an 11-byte host goes through 1, 2, 3, 8, 9 and 22 bytes.
    got.resize(p->need);
    if (auto st = co_await snellReadExactly(r, std::span<uint8_t>(got).subspan(have)); !st.ok()) co_return st.error();
  }
}

}  // namespace

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  config::SnellConfig config;
  TunnelPtr tunnel;
  std::vector<uint8_t> psk;
  front::FrontPtr front;

  awaitable<void> serve(StreamConnPtr conn, Additions additions, safety::FirstRequestBound* bound);
  // The next request: reuse asked and possible, or an error / the end.
  awaitable<Result<bool>> handleRequest(const ts::SnellPtr& s, const Additions& additions,
                                        safety::FirstRequestBound* bound);
  awaitable<Result<bool>> handleTCP(const ts::SnellPtr& s, std::shared_ptr<net::BufferedReader> r,
                                    const RequestHeader& h, const Additions& additions);
  awaitable<Status> handleUDP(const ts::SnellPtr& s, std::shared_ptr<net::BufferedReader> r,
                              const Additions& additions);
};

awaitable<void> Listener::Impl::serve(StreamConnPtr conn, Additions additions, safety::FirstRequestBound* bound) {
  // Kept because conn may be replaced by the obfs layer; both the top layer and the accepted
  // stream are closed at the end.
  StreamConnPtr received = conn;
  if (config.ObfsMode == "tls")
    conn = transport::simpleobfs::NewTLSObfsServer(conn);
  else if (config.ObfsMode == "http")
    conn = transport::simpleobfs::NewHTTPObfsServer(conn);
  // Versions 4 and 5 share the version-4 layer.
  auto s = ts::ServerStreamConn(conn, psk, 4);
  for (;;) {
    auto more = co_await handleRequest(s, additions, bound);
    // The bound covers the first request only; later ones get none.
    bound = nullptr;
    // An error and a plain "no more" end the stream alike; the error is not logged here.
    if (!more.ok() || !*more) break;
  }
  (void)s->Close();
  (void)received->Close();
}

awaitable<Result<bool>> Listener::Impl::handleRequest(const ts::SnellPtr& s, const Additions& additions,
                                                      safety::FirstRequestBound* bound) {
  auto r = std::make_shared<net::BufferedReader>(s, kRequestBuffer);
  auto h = co_await snellReadHeader(*r);
  if (!h.ok()) co_return h.error();
  // Reached only with a whole, valid header: bytes that merely arrive do not satisfy the bound.
  if (bound) bound->Done();
  if (!h->clientID.empty()) log::Debugln("[Snell] request with client id {}", h->clientID);
  switch (h->command) {
    case ts::kCommandPing: {
      uint8_t pong = ts::kReplyPong;
      (void)co_await s->Write(std::span<const uint8_t>(&pong, 1));
      // The pong's result does not matter, as the stream is closed after it in either case.
      co_return false;
    }
    case ts::kCommandUDP: {
      // Ends the stream without a reply byte.
      if (!config.UDP) co_return Error::New("snell UDP is disabled");
      auto st = co_await handleUDP(s, std::move(r), additions);
      if (!st.ok()) co_return st.error();
      co_return false;
    }
    // The connect commands; the parser has already refused unknown ones.
    default:
      co_return co_await handleTCP(s, std::move(r), *h, additions);
  }
}

// Relays one connect and tells whether another request may follow. Deadlines set on the request's
// connection land on the stream itself, so they are cleared before it is used again.
awaitable<Result<bool>> Listener::Impl::handleTCP(const ts::SnellPtr& s, std::shared_ptr<net::BufferedReader> r,
                                                  const RequestHeader& h, const Additions& additions) {
  const bool reuse = h.command == ts::kCommandConnectV2;
  Metadata m = snellMetadata(NetWork::TCP, h.host, h.port, *s, additions);
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<SnellRequestConn>(s, std::move(r), reuse, ex);
  co_await tunnel->HandleTCPConn(conn, std::move(m));
  // Also waits for a closing task begun by the tunnel, so that this request's end is written
  // before the next request is answered.
  Error end = co_await conn->Finish();
  if (end) co_return end;
  // A relay that stopped before the client's end mark leaves the stream
  // inside this request: no next one. Without a reply (the error reply)
  // the client's next request follows at once.
  if (!reuse || (conn->ReplyWritten() && !conn->ClientEnded())) co_return false;
  (void)s->SetDeadline(TimePoint{});
  co_return true;
}

awaitable<Status> Listener::Impl::handleUDP(const ts::SnellPtr& s, std::shared_ptr<net::BufferedReader> r,
                                            const Additions& additions) {
  uint8_t ready = ts::kReplyTunnel;
  // Needs no lock: no packet exists yet that could write a response.
  if (auto w = co_await s->Write(std::span<const uint8_t>(&ready, 1)); !w.ok()) co_return w.error();
  auto a = std::make_shared<SnellAssociation>();
  a->s = s;
  // A fresh UUID gives each association a local address of its own, shared by all its packets.
  a->local = net::NewCustomAddr("Snell", utils::NewUUIDV4().String(), s->RemoteAddr());
  // Each read below is parsed as one whole request, so frames must not be run together.
  s->SetOneFramePerRead();
  std::vector<uint8_t> frame(ts::kMaxFrame);
  for (;;) {
    // Bytes the header's reader took ahead are the first frame's. (One
    // co_await per statement: g++ 12 destroys a conditional's result twice.)
    Result<size_t> n = size_t(0);
    if (r->Buffered()) {
      auto op = r->Read(frame);
      n = co_await std::move(op);
    } else {
      auto op = s->Read(frame);
      n = co_await std::move(op);
    }
    if (!n.ok()) {
      // The client closing the stream or sending its end mark is the normal end of an association.
      if (n.error() == ErrEof() || snellIsZeroChunk(n.error())) co_return Status();
      co_return n.error();
    }
    auto req = ts::ParseUDPRequest(std::span<const uint8_t>(frame.data(), *n));
    // One malformed request ends the whole association.
    if (!req.ok()) co_return req.error();
    Metadata m = snellMetadata(NetWork::UDP, req->host, req->port, *s, additions);
    AddrPtr dst;
    // Without a name the request carries an address, which snellMetadata could not see in the
    // empty text.
    if (req->host.empty()) {
      m.Host.clear();
      m.DstIP = req->ip;
      dst = std::make_shared<UdpAddr>(req->ip, req->port);
    } else {
      dst = std::make_shared<SocksAddr>(SocksAddr::FromHost(req->host, req->port));
    }
    // The payload is copied, because the next read overwrites frame while the tunnel may still
    // hold the packet.
    auto packet = std::make_shared<SnellPacket>(
        a, std::vector<uint8_t>(req->payload.begin(), req->payload.end()), std::move(dst));
    tunnel->HandleUDPPacket(std::move(packet), std::move(m));
  }
}

Listener::~Listener() { (void)Close(); }

Result<std::shared_ptr<Listener>> Listener::New(TunnelPtr tunnel, Additions additions, config::SnellConfig settings,
                                                Options options) {
  // 0 stands for an unset version.
  if (settings.Version == 0) settings.Version = 4;
  if (settings.Version != 4 && settings.Version != 5)
    return errorf("snell inbound version {} is not supported", settings.Version);
  if (settings.Psk.empty()) return Error::New("snell inbound requires psk");
  if (!settings.ObfsMode.empty() && settings.ObfsMode != "tls" && settings.ObfsMode != "http")
    return errorf("snell inbound obfs mode error: {}", settings.ObfsMode);
  additions = safety::ServerAdditions("DEFAULT-SNELL", options.AllowPrivateDestinations, std::move(additions));
  auto impl = std::make_shared<Impl>();
  impl->config = settings;
  impl->tunnel = tunnel;
  impl->psk.assign(settings.Psk.begin(), settings.Psk.end());

  front::Settings fs;
  fs.Listen = snellCleanListen(settings.Listen);
  fs.Tunnel = tunnel;
  // Impl owns the front and the front keeps this handler; a strong pointer here would be a cycle
  // and neither would be freed.
  std::weak_ptr<Impl> weak = impl;
  front::ConnHandler serve = [weak](StreamConnPtr c, Additions a, safety::FirstRequestBound* b) -> awaitable<void> {
    // Holds Impl for as long as the connection is served; one that comes after Impl is gone is
    // just closed.
    auto impl = weak.lock();
    if (!impl) {
      (void)c->Close();
      co_return;
    }
    co_await impl->serve(std::move(c), std::move(a), b);
  };
  // The key's stream layer is the protection: plain sockets always.
  auto f = front::Front::New(fs, std::move(serve), additions, nullptr, "snell");
  if (!f.ok()) return f.error();
  impl->front = *f;
  return std::make_shared<Listener>(std::move(impl));
}

awaitable<void> Listener::HandleConn(StreamConnPtr conn, Additions additions, safety::FirstRequestBound* bound) {
  // The copy in the coroutine's frame keeps Impl alive if the Listener is destroyed meanwhile.
  auto impl = impl_;
  co_await impl->serve(std::move(conn), std::move(additions), bound);
}

Error Listener::Close() {
  if (!impl_ || !impl_->front) return {};
  return impl_->front->Close();
}

std::vector<AddrPtr> Listener::AddrList() const {
  return impl_->front ? impl_->front->AddrList() : std::vector<AddrPtr>{};
}

std::string Listener::Config() const { return impl_->config.String(); }

}  // namespace krav::listener::snell
