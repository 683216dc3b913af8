// Test support: an AnyTLS server on 127.0.0.1 built from the session's
// server role. TLS with a given certificate, the 32-byte password digest
// checked (a wrong one closes the connection), then each stream's SOCKS5
// destination read, dialed on loopback, reported with HandshakeSuccess and
// relayed; streams to the UDP-over-TCP marker are answered through the
// version 2 server side with a loopback UDP socket. It notes the padding
// length of every prelude and can push its own scheme, keep its SYNACKs or
// answer a session with an alert or an unusable scheme.
#pragma once

#include "common/async.hpp"
#include "component/tls/client.hpp"
#include "component/tls/x509.hpp"
#include "net/conn/io.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/accept_loop.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/tcp.hpp"
#include "transport/anytls/client.hpp"
#include "transport/anytls/session.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/uot/uot.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace krav::testsupport {

class AnyTLSServer {
 public:
  struct Options {
    std::string certPem, keyPem;
    std::string password;
    std::string scheme;        // "": the default scheme
    bool noSynAck = false;     // never report a stream's outbound result
    std::string alert;         // set: answer every session with this alert
    std::string push;          // set: pushed as a scheme, whatever the client has
    // Plain TLS instead of AnyTLS, for comparisons: the destination in
    // SOCKS5 form first, then the relay.
    bool plainTLS = false;
    uint16_t port = 0;  // 0: any free port
  };

  explicit AnyTLSServer(Options o) : st_(std::make_shared<State>()) {
    namespace anytls = transport::anytls;
    st_->o = std::move(o);
    auto pair = component::tls::X509KeyPair(st_->o.certPem, st_->o.keyPem);
    if (!pair.ok()) throw std::runtime_error(pair.error().Message());
    st_->tls = std::make_shared<component::tls::Config>();
    st_->tls->Certificates.push_back(*pair);
    st_->padding = anytls::padding::NewDefaultHolder();
    if (!st_->o.scheme.empty() && !anytls::padding::UpdatePaddingScheme(st_->o.scheme, *st_->padding))
      throw std::runtime_error("incorrect padding scheme format");
    st_->digest = anytls::PasswordSha256(st_->o.password);
    if (st_->o.port == 0) {
      listener_ = ListenLoopback();
    } else {
      auto l = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), st_->o.port});
      if (!l.ok()) throw std::runtime_error(l.error().Message());
      listener_ = *l;
    }
    port = listener_->Addr()->GetAddrPort()->port;
    Spawn(acceptLoop(listener_, st_), "anytls test server");
  }
  ~AnyTLSServer() {
    st_->stopped = true;
    (void)listener_->Close();
    std::lock_guard g(st_->mu);
    for (auto& c : st_->live) (void)c->Close();
  }
  AnyTLSServer(const AnyTLSServer&) = delete;
  AnyTLSServer& operator=(const AnyTLSServer&) = delete;

  uint16_t port = 0;
  int Sessions() const { return st_->sessions.load(); }
  int Refused() const { return st_->refused.load(); }
  int Streams() const { return st_->streams.load(); }
  std::vector<size_t> PreludePadding() const {
    std::lock_guard g(st_->mu);
    return st_->preludes;
  }
  // Closes every connection the server holds.
  void DropAll() {
    std::lock_guard g(st_->mu);
    for (auto& c : st_->live) (void)c->Close();
  }

 private:
  struct State {
    Options o;
    component::tls::ConfigPtr tls;
    transport::anytls::padding::HolderPtr padding;
    std::array<uint8_t, 32> digest{};
    std::atomic<bool> stopped{false};
    std::atomic<int> sessions{0}, refused{0}, streams{0};
    mutable std::mutex mu;
    std::vector<size_t> preludes;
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
      // On the connection's lane, as the core's listeners run their tasks.
      SpawnOn(net::socket::ConnStrand(*c), serve(*c, st), "anytls test session");
    }
  }

  static awaitable<void> serve(StreamConnPtr raw, std::shared_ptr<State> st) {
    namespace anytls = transport::anytls;
    auto t = component::tls::Server(raw, st->tls);
    if (!t.ok()) {
      (void)raw->Close();
      co_return;
    }
    StreamConnPtr c = *t;
    if (auto h = co_await (*t)->Handshake(Context::Background()); !h.ok()) {
      (void)c->Close();
      co_return;
    }
    if (st->o.plainTLS) {
      co_await servePlain(c);
      std::lock_guard g(st->mu);
      std::erase(st->live, raw);
      co_return;
    }
    std::array<uint8_t, 34> head{};
    if (auto r = co_await net::ReadFull(*c, head); !r.ok()) {
      (void)c->Close();
      co_return;
    }
    size_t n = size_t(head[32]) << 8 | head[33];
    std::vector<uint8_t> pad(n);
    if (n > 0)
      if (auto r = co_await net::ReadFull(*c, pad); !r.ok()) {
        (void)c->Close();
        co_return;
      }
    if (!std::equal(st->digest.begin(), st->digest.end(), head.begin())) {
      // Closed once the client's first packet is in, as a server that reads
      // on before it gives up: the client's open has gone through by then.
      std::vector<uint8_t> first(4096);
      (void)co_await c->Read(first);
      st->refused.fetch_add(1);
      (void)c->Close();
      co_return;
    }
    {
      std::lock_guard g(st->mu);
      st->preludes.push_back(n);
    }
    st->sessions.fetch_add(1);
    if (!st->o.alert.empty()) {
      // The answer to the client's first packet.
      std::vector<uint8_t> sink(4096);
      (void)co_await c->Read(sink);
      std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(st->o.alert.data()), st->o.alert.size());
      (void)co_await c->Write(anytls::EncodeFrame(anytls::cmdAlert, 0, text));
      while ((co_await c->Read(sink)).ok()) {
      }
      (void)c->Close();
      co_return;
    }
    if (!st->o.push.empty()) {
      std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(st->o.push.data()), st->o.push.size());
      (void)co_await c->Write(anytls::EncodeFrame(anytls::cmdUpdatePaddingScheme, 0, text));
    }
    anytls::session::Session::NewStreamFunc onStream = [st](anytls::session::StreamPtr s) {
      return serveStream(std::move(s), st);
    };
    auto session = anytls::session::Session::NewServerSession(c, st->padding, std::move(onStream));
    co_await session->Run();
    (void)session->Close();
    std::lock_guard g(st->mu);
    std::erase(st->live, raw);
  }

  static awaitable<void> servePlain(StreamConnPtr c) {
    auto dst = co_await transport::socks5::ReadAddr0(*c);
    auto ip = dst.ok() ? IpAddr::Parse(dst->Host()) : Result<IpAddr>(Error::New("no address"));
    if (!ip.ok()) {
      (void)c->Close();
      co_return;
    }
    AddrPort to{*ip, dst->Port()};
    auto up = co_await net::socket::TcpConn::Connect(to);
    if (!up.ok()) {
      (void)c->Close();
      co_return;
    }
    co_await net::Relay(c, *up);
  }

  static awaitable<void> serveStream(transport::anytls::session::StreamPtr s, std::shared_ptr<State> st) {
    st->streams.fetch_add(1);
    auto dst = co_await transport::socks5::ReadAddr0(*s);
    if (!dst.ok()) {
      (void)s->Close();
      co_return;
    }
    if (dst->Host() == transport::uot::kMagicAddressV2) {
      co_await serveUDP(s);
      co_return;
    }
    auto ip = IpAddr::Parse(dst->Host());
    Result<std::shared_ptr<net::socket::TcpConn>> up = Error::New("test server dials addresses only");
    if (ip.ok()) {
      AddrPort to{*ip, dst->Port()};  // named: g++ 12 mishandles temporaries in co_await
      up = co_await net::socket::TcpConn::Connect(to);
    }
    if (!up.ok()) {
      if (!st->o.noSynAck) (void)co_await s->HandshakeFailure(up.error());
      (void)s->Close();
      co_return;
    }
    if (!st->o.noSynAck) (void)co_await s->HandshakeSuccess();
    co_await net::Relay(s, *up);
    (void)s->Close();
  }

  static awaitable<void> udpBack(std::shared_ptr<net::socket::UdpConn> u,
                                 std::shared_ptr<transport::uot::PacketConn> pc) {
    std::vector<uint8_t> b(65535);
    for (;;) {
      auto r = co_await u->ReadFrom(b);
      if (!r.ok()) break;
      if (!(co_await pc->WriteTo(std::span<const uint8_t>(b.data(), r->first), r->second)).ok()) break;
    }
    (void)pc->Close();
  }

  static awaitable<void> serveUDP(transport::anytls::session::StreamPtr s) {
    auto req = co_await transport::uot::ReadRequest(*s);
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!req.ok() || !u.ok()) {
      (void)s->Close();
      co_return;
    }
    (void)co_await s->HandshakeSuccess();
    auto pc = std::make_shared<transport::uot::PacketConn>(s);
    Spawn(udpBack(*u, pc), "anytls test udp back");
    std::vector<uint8_t> b(65535);
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (!r.ok()) break;
      if (!(co_await (*u)->WriteTo(std::span<const uint8_t>(b.data(), r->first), r->second)).ok()) break;
    }
    (void)(*u)->Close();
    (void)s->Close();
  }

  std::shared_ptr<State> st_;
  std::shared_ptr<net::socket::TcpListener> listener_;
};

}  // namespace krav::testsupport

namespace krav::testsupport {

// Passes everything to the stream it wraps and keeps a copy of each write,
// as it was made.
class WriteTap final : public StreamConn {
 public:
  explicit WriteTap(StreamConnPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard g(mu_);
      writes_.emplace_back(b.begin(), b.end());
    }
    return inner_->Write(b);
  }
  Error Close() override { return inner_->Close(); }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  std::vector<std::vector<uint8_t>> Writes() const {
    std::lock_guard g(mu_);
    return writes_;
  }

 private:
  StreamConnPtr inner_;
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> writes_;
};

// The frames of an AnyTLS byte stream (a command's data only where the
// protocol reads it).
struct AnyTLSFrame {
  uint8_t cmd;
  uint32_t sid;
  std::vector<uint8_t> data;
};
inline std::vector<AnyTLSFrame> ParseAnyTLSFrames(std::span<const uint8_t> b) {
  namespace anytls = transport::anytls;
  std::vector<AnyTLSFrame> out;
  size_t pos = 0;
  while (b.size() - pos >= anytls::kHeaderSize) {
    auto h = anytls::DecodeHeader(std::span<const uint8_t, anytls::kHeaderSize>(b.data() + pos, anytls::kHeaderSize));
    pos += anytls::kHeaderSize;
    size_t n = std::min(anytls::DataLength(h), b.size() - pos);
    out.push_back({h.Cmd, h.StreamID, std::vector<uint8_t>(b.begin() + long(pos), b.begin() + long(pos + n))});
    pos += n;
  }
  return out;
}

}  // namespace krav::testsupport
