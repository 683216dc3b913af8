// Test support: a gost relay server stub on 127.0.0.1 from the protocol's
// tables: optionally TLS and the one-stream smux session of the gost
// plug-in in front; the request's features read (user authentication,
// address, network), a user and password checked when set, an answer with
// a given status (and a few feature bytes to discard on success); then TCP
// relayed to the loopback target, or UDP as length-prefixed datagrams to
// it. Forward mode takes its own target. Every request's bytes are kept.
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

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace krav::testsupport {

// The server side of an smux (version 1) session carrying one stream: the
// client's SYN is taken, PSH frames of that stream are its data, FIN its end.
class SmuxServerStream final : public StreamConn {
 public:
  explicit SmuxServerStream(StreamConnPtr c) : c_(std::move(c)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    for (;;) {
      if (remain_ > 0) {
        auto r = co_await c_->Read(b.first(std::min(remain_, b.size())));
        if (!r.ok()) co_return r.error();
        remain_ -= *r;
        co_return *r;
      }
      if (fin_) co_return ErrEof();
      uint8_t h[8];
      if (auto st = co_await net::ReadFull(*c_, h); !st.ok()) co_return st.error();
      if (h[0] != 1) co_return Error::New("smux: bad version");
      const size_t len = size_t(h[2]) | size_t(h[3]) << 8;
      sid_ = uint32_t(h[4]) | uint32_t(h[5]) << 8 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 24;
      if (h[1] == 2) {
        remain_ = len;
        continue;
      }
      if (len > 0)
        if (auto st = co_await net::Discard(*c_, len); !st.ok()) co_return st.error();
      if (h[1] == 1) fin_ = true;
    }
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    std::vector<uint8_t> out;
    size_t done = 0;
    while (done < b.size()) {
      const size_t n = std::min<size_t>(32768, b.size() - done);
      out = {1, 2, uint8_t(n), uint8_t(n >> 8), uint8_t(sid_), uint8_t(sid_ >> 8), uint8_t(sid_ >> 16),
             uint8_t(sid_ >> 24)};
      out.insert(out.end(), b.begin() + long(done), b.begin() + long(done + n));
      auto w = co_await c_->Write(out);
      if (!w.ok()) co_return w.error();
      done += n;
    }
    co_return b.size();
  }
  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

 private:
  StreamConnPtr c_;
  size_t remain_ = 0;
  bool fin_ = false;
  uint32_t sid_ = 3;
};

class GostRelayServer {
 public:
  struct Options {
    std::string certPem, keyPem;  // set: TLS
    bool mux = false;
    std::string username, password;  // set: required
    uint8_t status = 0;              // the answer's status
    std::optional<AddrPort> forward;  // the target of requests without one
  };
  struct Seen {
    std::vector<uint8_t> request;  // the whole request as it came
    uint8_t flags = 0;
    std::string user, pass;
    std::string target;  // "" when none was sent
    int network = -1;
  };

  explicit GostRelayServer(Options o) : st_(std::make_shared<State>()) {
    st_->o = std::move(o);
    if (!st_->o.certPem.empty()) {
      auto pair = component::tls::X509KeyPair(st_->o.certPem, st_->o.keyPem);
      if (!pair.ok()) throw std::runtime_error(pair.error().Message());
      st_->tls = std::make_shared<component::tls::Config>();
      st_->tls->Certificates.push_back(*pair);
    }
    listener_ = ListenLoopback();
    port = listener_->Addr()->GetAddrPort()->port;
    Spawn(acceptLoop(listener_, st_), "gost relay test server");
  }
  ~GostRelayServer() {
    st_->stopped = true;
    (void)listener_->Close();
    std::lock_guard g(st_->mu);
    for (auto& c : st_->live) (void)c->Close();
  }
  GostRelayServer(const GostRelayServer&) = delete;
  GostRelayServer& operator=(const GostRelayServer&) = delete;

  uint16_t port = 0;
  std::vector<Seen> Requests() const {
    std::lock_guard g(st_->mu);
    return st_->seen;
  }

 private:
  struct State {
    Options o;
    component::tls::ConfigPtr tls;
    std::atomic<bool> stopped{false};
    mutable std::mutex mu;
    std::vector<Seen> seen;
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
      SpawnOn(net::socket::ConnStrand(*c), serve(*c, st), "gost relay test connection");
    }
  }

  static std::string addrText(std::span<const uint8_t> d) {
    if (d.empty()) return {};
    size_t off;
    std::string host;
    if (d[0] == 1 && d.size() >= 7) {
      host = IpAddr::V4(d[1], d[2], d[3], d[4]).String();
      off = 5;
    } else if (d[0] == 4 && d.size() >= 19) {
      std::array<uint8_t, 16> a{};
      std::memcpy(a.data(), d.data() + 1, 16);
      host = IpAddr::V6(a).String();
      off = 17;
    } else if (d[0] == 3 && d.size() >= 2 && d.size() >= size_t(d[1]) + 4) {
      host.assign(reinterpret_cast<const char*>(d.data() + 2), d[1]);
      off = 2 + d[1];
    } else {
      return {};
    }
    return JoinHostPort(host, uint16_t(d[off] << 8 | d[off + 1]));
  }

  static awaitable<void> serve(StreamConnPtr raw, std::shared_ptr<State> st) {
    StreamConnPtr c = raw;
    if (st->tls) {
      auto t = component::tls::Server(raw, st->tls);
      if (!t.ok() || !(co_await (*t)->Handshake(Context::Background())).ok()) {
        (void)raw->Close();
        co_return;
      }
      c = *t;
    }
    if (st->o.mux) c = std::make_shared<SmuxServerStream>(c);
    co_await serveRelay(c, st);
    (void)c->Close();
    std::lock_guard g(st->mu);
    std::erase(st->live, raw);
  }

  static awaitable<void> answer(StreamConn& c, uint8_t status) {
    std::vector<uint8_t> a = {1, status, 0, 0};
    // A success carries three feature bytes for the client to pass over.
    if (status == 0) a = {1, 0, 0, 3, 0xAA, 0xBB, 0xCC};
    (void)co_await c.Write(a);
  }

  static awaitable<void> serveRelay(StreamConnPtr c, std::shared_ptr<State> st) {
    Seen seen;
    uint8_t head[4];
    if (!(co_await net::ReadFull(*c, head)).ok()) co_return;
    const size_t flen = size_t(head[2]) << 8 | head[3];
    std::vector<uint8_t> f(flen);
    if (flen && !(co_await net::ReadFull(*c, f)).ok()) co_return;
    seen.request.assign(head, head + 4);
    seen.request.insert(seen.request.end(), f.begin(), f.end());
    seen.flags = head[1];
    for (size_t at = 0; at + 3 <= f.size();) {
      const uint8_t type = f[at];
      const size_t n = size_t(f[at + 1]) << 8 | f[at + 2];
      std::span<const uint8_t> d(f.data() + at + 3, std::min(n, f.size() - at - 3));
      if (type == 1 && d.size() >= 2) {
        seen.user.assign(reinterpret_cast<const char*>(d.data() + 1), d[0]);
        if (d.size() >= size_t(d[0]) + 2)
          seen.pass.assign(reinterpret_cast<const char*>(d.data() + 2 + d[0]), d[1 + d[0]]);
      } else if (type == 2) {
        seen.target = addrText(d);
      } else if (type == 4 && d.size() == 2) {
        seen.network = d[0] << 8 | d[1];
      }
      at += 3 + n;
    }
    {
      std::lock_guard g(st->mu);
      st->seen.push_back(seen);
    }
    if (head[0] != 1) co_return co_await answer(*c, 1);
    if ((!st->o.username.empty() || !st->o.password.empty()) &&
        (seen.user != st->o.username || seen.pass != st->o.password))
      co_return co_await answer(*c, 2);
    if (st->o.status != 0) co_return co_await answer(*c, st->o.status);
    std::optional<AddrPort> to = st->o.forward;
    if (!seen.target.empty()) {
      auto hp = SplitHostPort(seen.target);
      auto ip = hp.ok() ? IpAddr::Parse(hp->first == "localhost" ? "127.0.0.1" : hp->first) : Result<IpAddr>(Error());
      if (!ip.ok()) co_return co_await answer(*c, 6);
      to = AddrPort{*ip, uint16_t(std::stoi(hp->second))};
    }
    if (!to) co_return co_await answer(*c, 1);
    if (seen.flags & 0x80) {
      co_await answer(*c, 0);
      co_await serveUDP(c, *to);
      co_return;
    }
    auto up = co_await net::socket::TcpConn::Connect(*to);
    if (!up.ok()) co_return co_await answer(*c, 6);
    co_await answer(*c, 0);
    co_await net::Relay(c, *up);
  }

  static awaitable<void> serveUDP(StreamConnPtr c, AddrPort to) {
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!u.ok()) co_return;
    auto udp = *u;
    SpawnOn(
        co_await asio::this_coro::executor,
        [](StreamConnPtr c, std::shared_ptr<net::socket::UdpConn> udp) -> awaitable<void> {
          std::vector<uint8_t> b(65535 + 2);
          for (;;) {
            auto r = co_await udp->ReadFrom(std::span<uint8_t>(b.data() + 2, 65535));
            if (!r.ok()) co_return;
            b[0] = uint8_t(r->first >> 8);
            b[1] = uint8_t(r->first);
            if (!(co_await c->Write(std::span<const uint8_t>(b.data(), r->first + 2))).ok()) co_return;
          }
        }(c, udp),
        "gost relay test udp answers");
    AddrPtr target = std::make_shared<UdpAddr>(to.addr, to.port);
    std::vector<uint8_t> b(65535);
    for (;;) {
      uint8_t h[2];
      if (!(co_await net::ReadFull(*c, h)).ok()) break;
      const size_t n = size_t(h[0]) << 8 | h[1];
      if (n && !(co_await net::ReadFull(*c, std::span<uint8_t>(b.data(), n))).ok()) break;
      if (!(co_await udp->WriteTo(std::span<const uint8_t>(b.data(), n), target)).ok()) break;
    }
    udp->Close();
  }

  std::shared_ptr<net::socket::TcpListener> listener_;
  std::shared_ptr<State> st_;
};

}  // namespace krav::testsupport
