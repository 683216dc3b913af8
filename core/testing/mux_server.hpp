// Test support: a small SOCKS5 server on 127.0.0.1 that hands connections to
// the multiplexer's marker destination to the multiplexer's server side and
// relays every other CONNECT directly. It counts the connections it took.
#pragma once

#include "common/async.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/tcp.hpp"
#include "transport/smux/carrier.hpp"
#include "transport/socks5/socks5.hpp"

#include <atomic>
#include <memory>

namespace krav::testsupport {

// Both callbacks report failure through their Result, so a stream that can't be opened comes back
// as an error value.
inline transport::smux::ServerHandler DirectMuxHandler() {
  transport::smux::ServerHandler h;
  h.DialTCP = [](Metadata m) -> awaitable<Result<StreamConnPtr>> {
    // No name lookup happens here: metadata carrying only a host name gets this error.
    if (!m.DstIP.IsValid()) co_return Error::New("test server dials addresses only");
    AddrPort to{m.DstIP, m.DstPort};
    auto c = co_await net::socket::TcpConn::Connect(to);
    if (!c.ok()) co_return c.error();
    co_return StreamConnPtr(*c);
  };
  h.ListenUDP = [](Metadata) -> awaitable<Result<DatagramConnPtr>> {
    // Port 0 lets the kernel choose, so each call gets a socket with its own free port.
    AddrPort any{IpAddr::V4(127, 0, 0, 1), 0};
    auto u = net::socket::UdpConn::Listen(any);
    if (!u.ok()) co_return u.error();
    co_return DatagramConnPtr(*u);
  };
  return h;
}

class MuxSocksServer {
 public:
  MuxSocksServer() : listener_(ListenLoopback()), state_(std::make_shared<State>()) {
    port = listener_->Addr()->GetAddrPort()->port;
    // The loop receives copies of both shared pointers and never `this`, so it may outlive the
    // server object.
    Spawn(acceptLoop(listener_, state_), "mux socks accept");
  }
  // Closing the listener is what ends acceptLoop; connections already being served are not waited
  // for.
  ~MuxSocksServer() { (void)listener_->Close(); }

  int Carriers() const { return state_->carriers.load(); }
  int Direct() const { return state_->direct.load(); }
  uint16_t port = 0;

 private:
  // Shared by the server and its coroutines; atomic so a test can read the counts while
  // connections are running.
  struct State {
    std::atomic<int> carriers{0}, direct{0};
  };

  static awaitable<void> serve(StreamConnPtr c, std::shared_ptr<State> st) {
    // Counted before the reply goes out, so a client that has its answer
    // sees the count.
    transport::socks5::BeforeReply count = [st](const transport::socks5::ServerHandshakeResult& r) {
      // Looks at the target alone, so a connection counts even if its command is refused or its
      // dial fails later.
      if (!transport::smux::IsMarker(r.target.Host(), r.target.Port())) st->direct.fetch_add(1);
    };
    auto hs = co_await transport::socks5::ServerHandshake(*c, nullptr, count);
    if (hs.err) {
      (void)c->Close();
      co_return;
    }
    if (transport::smux::IsMarker(hs.target.Host(), hs.target.Port())) {
      // Counted after the handshake returns, unlike direct, which is counted inside it.
      st->carriers.fetch_add(1);
      (void)co_await transport::smux::ServeCarrier(c, DirectMuxHandler());
      co_return;
    }
    if (hs.command != transport::socks5::CmdConnect) {
      (void)c->Close();
      co_return;
    }
    // Only literal addresses pass. The handshake is already over, so failures from here on reach
    // the client as a closed connection.
    auto ip = IpAddr::Parse(hs.target.Host());
    if (!ip.ok()) {
      (void)c->Close();
      co_return;
    }
    AddrPort to{*ip, hs.target.Port()};
    auto up = co_await net::socket::TcpConn::Connect(to);
    if (!up.ok()) {
      (void)c->Close();
      co_return;
    }
    co_await net::Relay(c, *up);
  }

  static awaitable<void> acceptLoop(std::shared_ptr<net::socket::TcpListener> l, std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok()) co_return;
      // Spawned rather than awaited, so a long-lived carrier does not hold up the next accept.
      Spawn(serve(*c, st), "mux socks conn");
    }
  }

  std::shared_ptr<net::socket::TcpListener> listener_;
  std::shared_ptr<State> state_;
};

}  // namespace krav::testsupport
