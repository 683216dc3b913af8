// Test support: a Snell server on 127.0.0.1 built from the protocol's server
// pieces (ServerStreamConn, ReadRequest, ParseUDPRequest,
// WritePacketResponse), optionally behind a simple-obfs server half. A
// connect is dialed on loopback and answered with 0x00 in front of the first
// payload; a reuse request (5) ends with a zero chunk each way and the next
// request follows on the same stream; a ping is answered 0x01; a UDP
// request relays datagrams to loopback targets, 0x00 before the first
// answer (version 4: at once, as its client waits for it). It counts connections and requests, and can answer every connect
// with an error reply or a pong, or keep silent.
#pragma once

#include "common/async.hpp"
#include "net/conn/io.hpp"
#include "net/relay/copy.hpp"
#include "net/socket/accept_loop.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/tcp.hpp"
#include "transport/simpleobfs/simpleobfs.hpp"
#include "transport/snell/snell.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace krav::testsupport {

class SnellServer {
 public:
  struct Options {
    std::string psk;
    int version = 1;
    std::string obfs;         // "", "http" or "tls"
    int errorCode = -1;       // >= 0: every connect gets this error reply
    std::string errorText;
    bool pong = false;        // every connect is answered 0x01
    bool silent = false;      // requests are read and never answered
    uint16_t port = 0;        // 0: any free port
  };

  explicit SnellServer(Options o) : st_(std::make_shared<State>()) {
    st_->o = std::move(o);
    if (st_->o.port == 0) {
      listener_ = ListenLoopback();
    } else {
      auto l = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), st_->o.port});
      if (!l.ok()) throw std::runtime_error(l.error().Message());
      listener_ = *l;
    }
    port = listener_->Addr()->GetAddrPort()->port;
    Spawn(acceptLoop(listener_, st_), "snell test server");
  }
  ~SnellServer() {
    st_->stopped = true;
    (void)listener_->Close();
    std::lock_guard g(st_->mu);
    for (auto& c : st_->live) (void)c->Close();
  }
  SnellServer(const SnellServer&) = delete;
  SnellServer& operator=(const SnellServer&) = delete;

  uint16_t port = 0;
  int Connections() const { return st_->connections.load(); }
  int Requests() const { return st_->requests.load(); }
  // Requests each connection carried, in the order they came.
  std::vector<int> PerConnection() const {
    std::lock_guard g(st_->mu);
    return st_->perConn;
  }
  // Requests whose both directions ended (the reply and the end marks).
  int Finished() const { return st_->finished.load(); }
  // Connections still open.
  size_t Live() const {
    std::lock_guard g(st_->mu);
    return st_->live.size();
  }
  std::vector<uint8_t> Commands() const {
    std::lock_guard g(st_->mu);
    return st_->commands;
  }

 private:
  struct State {
    Options o;
    std::atomic<bool> stopped{false};
    std::atomic<int> connections{0}, requests{0}, finished{0};
    mutable std::mutex mu;
    std::vector<int> perConn;
    std::vector<uint8_t> commands;
    std::vector<StreamConnPtr> live;
  };

  static awaitable<void> acceptLoop(std::shared_ptr<net::socket::TcpListener> l, std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok() || st->stopped) co_return;
      {
        std::lock_guard g(st->mu);
        st->live.push_back(*c);
      }
      SpawnOn(net::socket::ConnStrand(*c), serve(*c, st), "snell test connection");
    }
  }

  static awaitable<void> serve(StreamConnPtr raw, std::shared_ptr<State> st) {
    namespace snell = transport::snell;
    StreamConnPtr c = raw;
    if (st->o.obfs == "http") c = transport::simpleobfs::NewHTTPObfsServer(c);
    if (st->o.obfs == "tls") c = transport::simpleobfs::NewTLSObfsServer(c);
    auto psk = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(st->o.psk.data()), st->o.psk.size());
    auto s = snell::ServerStreamConn(c, psk, st->o.version);
    size_t slot;
    {
      std::lock_guard g(st->mu);
      slot = st->perConn.size();
      st->perConn.push_back(0);
    }
    st->connections.fetch_add(1);
    for (;;) {
      auto req = co_await snell::ReadRequest(*s);
      if (!req.ok()) break;
      st->requests.fetch_add(1);
      {
        std::lock_guard g(st->mu);
        ++st->perConn[slot];
        st->commands.push_back(req->command);
      }
      if (st->o.silent) {
        std::vector<uint8_t> sink(4096);
        while ((co_await s->Read(sink)).ok()) {
        }
        break;
      }
      if (req->command == snell::kCommandPing) {
        if (!(co_await s->Write(std::vector<uint8_t>(1, snell::kReplyPong))).ok()) break;
        continue;
      }
      if (st->o.errorCode >= 0 && req->command != snell::kCommandPing) {
        (void)co_await s->Write(snell::ErrorReply(uint8_t(st->o.errorCode), st->o.errorText));
        break;
      }
      if (req->command == snell::kCommandUDP) {
        co_await serveUDP(s, st->o.version);
        break;
      }
      const bool reuse = req->command == snell::kCommandConnectV2;
      if (!reuse && req->command != snell::kCommandConnect) break;
      if (st->o.pong) {
        (void)co_await s->Write(std::vector<uint8_t>(1, snell::kReplyPong));
        break;
      }
      auto ip = IpAddr::Parse(req->host == "localhost" ? "127.0.0.1" : req->host);
      if (!ip.ok()) {
        (void)co_await s->Write(snell::ErrorReply(1, "not an address"));
        break;
      }
      // Named, not a temporary in the awaited call (GCC 12 destroys those twice).
      const AddrPort target{*ip, req->port};
      auto up = co_await net::socket::TcpConn::Connect(target);
      if (!up.ok()) {
        (void)co_await s->Write(snell::ErrorReply(1, up.error().Message()));
        break;
      }
      const bool clean = co_await relay(s, *up, reuse);
      st->finished.fetch_add(1);
      if (!reuse || !clean) break;
    }
    (void)s->Close();
    std::lock_guard g(st->mu);
    std::erase(st->live, raw);
  }

  // Both directions of one request; true when each ended with its mark
  // (the stream can carry another request).
  static awaitable<bool> relay(transport::snell::SnellPtr s, StreamConnPtr up, bool reuse) {
    auto done = std::make_shared<AsyncSemaphore>(0);
    auto downClean = std::make_shared<bool>(false);
    SpawnOn(co_await asio::this_coro::executor, down(s, up, reuse, done, downClean), "snell test down");
    bool upClean = false, upEnded = false;
    std::vector<uint8_t> b(32 * 1024);
    for (;;) {
      auto r = co_await s->Read(b);
      if (!r.ok()) {
        upClean = reuse && r.error().Message() == "zero chunk";
        // Without reuse the client's end is the end of the stream.
        upEnded = upClean || (!reuse && r.error() == ErrEof());
        break;
      }
      if (!(co_await up->Write(std::span<const uint8_t>(b.data(), *r))).ok()) break;
    }
    // The target's half close lets it finish its answer.
    if (upEnded) {
      if (up->CloseWrite()) (void)up->Close();
    } else {
      (void)up->Close();
    }
    (void)co_await done->Acquire();
    (void)up->Close();
    co_return upClean && *downClean;
  }

  static awaitable<void> down(transport::snell::SnellPtr s, StreamConnPtr up, bool reuse,
                              std::shared_ptr<AsyncSemaphore> done, std::shared_ptr<bool> clean) {
    // Reads of the relay's buffer size, so answers leave in the pieces a
    // relay makes; room for the reply byte in front of the first. (Reads of
    // one byte more put every later piece one byte past the client's reads:
    // a 1-byte read after each 32 KiB one.)
    std::vector<uint8_t> b(net::kCopyBufferSize + 1);
    bool first = true;
    bool ok = true;
    for (;;) {
      // The reply byte leaves in front of the first payload.
      size_t off = first ? 1 : 0;
      auto r = co_await up->Read(std::span<uint8_t>(b.data() + off, net::kCopyBufferSize));
      if (!r.ok()) break;
      if (first) b[0] = transport::snell::kReplyTunnel;
      if (!(co_await s->Write(std::span<const uint8_t>(b.data(), *r + off))).ok()) {
        ok = false;
        break;
      }
      first = false;
    }
    if (ok && first) ok = (co_await s->Write(std::vector<uint8_t>(1, transport::snell::kReplyTunnel))).ok();
    if (ok && reuse) ok = (co_await s->Write(std::span<const uint8_t>())).ok();
    if (!reuse) (void)s->Close();
    *clean = ok;
    done->Release();
  }

  static awaitable<void> serveUDP(transport::snell::SnellPtr s, int version) {
    namespace snell = transport::snell;
    s->SetOneFramePerRead();
    // A version 4 client waits for the reply before its first datagram;
    // older ones read it with the first answer.
    auto replied = std::make_shared<bool>(false);
    if (version >= 4) {
      if (!(co_await s->Write(std::vector<uint8_t>(1, snell::kReplyTunnel))).ok()) co_return;
      *replied = true;
    }
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!u.ok()) co_return;
    auto udp = *u;
    auto writeMu = std::make_shared<AsyncMutex>();
    SpawnOn(co_await asio::this_coro::executor, answers(s, udp, writeMu, replied), "snell test udp answers");
    std::vector<uint8_t> frame(snell::kMaxFrame + 1);
    for (;;) {
      auto n = co_await s->Read(frame);
      if (!n.ok()) break;
      auto req = snell::ParseUDPRequest(std::span<const uint8_t>(frame.data(), *n));
      if (!req.ok()) continue;
      IpAddr ip = req->ip;
      if (!req->host.empty()) {
        auto parsed = IpAddr::Parse(req->host == "localhost" ? "127.0.0.1" : req->host);
        if (!parsed.ok()) continue;
        ip = *parsed;
      }
      AddrPtr to = std::make_shared<UdpAddr>(ip, req->port);
      if (!(co_await udp->WriteTo(req->payload, to)).ok()) break;
    }
    udp->Close();
  }

  static awaitable<void> answers(transport::snell::SnellPtr s, std::shared_ptr<net::socket::UdpConn> udp,
                                 std::shared_ptr<AsyncMutex> mu, std::shared_ptr<bool> replied) {
    std::vector<uint8_t> b(65535);
    for (;;) {
      auto r = co_await udp->ReadFrom(b);
      if (!r.ok()) co_return;
      auto guard = co_await mu->Lock();
      if (!*replied) {
        if (!(co_await s->Write(std::vector<uint8_t>(1, transport::snell::kReplyTunnel))).ok()) co_return;
        *replied = true;
      }
      if (!(co_await transport::snell::WritePacketResponse(*s, r->second, std::span<const uint8_t>(b.data(), r->first)))
               .ok())
        co_return;
    }
  }

  std::shared_ptr<net::socket::TcpListener> listener_;
  std::shared_ptr<State> st_;
};

}  // namespace krav::testsupport
