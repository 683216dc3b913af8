// The tunnel's TCP path with DIRECT (client -> [tunnel: gate, rules, dial,
// tracker, relay] -> server) against direct loopback connections, measured
// in one run: connection set-up rate and bytes per second. Client and
// server are plain blocking sockets on threads of their own; the tunnel runs
// on the runtime.
//
// A relayed byte crosses two loopback TCP connections where a direct one
// crosses one, and on loopback the kernel's TCP work, not the copying, is
// most of the cost: no relay reaches the direct rate. The transfer is
// therefore also measured through the least relay there is (one thread
// splicing between the two sockets with blocking calls), the floor the
// tunnel is compared with in "tunnel_to_bare_relay".
#include "adapter/outbound/direct.hpp"
#include "adapter/proxy.hpp"
#include "common/async.hpp"
#include "common/log/log.hpp"
#include "net/socket/tcp_conn.hpp"
#include "tunnel/tunnel.hpp"

#include "loopback_sockets.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace ip = boost::asio::ip;
using namespace krav;

constexpr size_t kTransfer = size_t{64} << 20;
constexpr size_t kChunk = 256 << 10;
constexpr int kSetups = 200;

using krav::bench::Accept;
using krav::bench::Dial;
using krav::bench::Listen;

// Accepts inbound connections and hands each to the tunnel towards the server.
awaitable<void> Inbound(std::shared_ptr<ip::tcp::acceptor> acceptor, uint16_t serverPort) {
  for (;;) {
    auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Metadata m;
    m.NetWork = NetWork::TCP;
    m.Type = Type::SOCKS5;
    m.SrcIP = IpAddr::V4(127, 0, 0, 1);
    m.SrcPort = s.remote_endpoint().port();
    m.DstIP = IpAddr::V4(127, 0, 0, 1);
    m.DstPort = serverPort;
    StreamConnPtr conn = net::socket::TcpConn::New(std::move(s));
    Spawn(tunnel::Tunnel()->HandleTCPConn(conn, std::move(m)), "bench tunnel conn");
  }
}

struct Rig {
  Rig() {
    log::SetLevel(log::LogLevel::SILENT);
    tunnel::ProxyTable t;
    t["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    tunnel::UpdateProxies(t, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::SetMode(TunnelMode::Direct);
    tunnel::OnRunning();
    listener = Listen(serverPort);
    acceptor = std::make_shared<ip::tcp::acceptor>(runtime::IoContext(), ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    tunnelPort = acceptor->local_endpoint().port();
    Spawn(Inbound(acceptor, serverPort), "bench inbound");
  }
  ~Rig() {
    boost::system::error_code ec;
    acceptor->close(ec);
    ::close(listener);
    tunnel::OnSuspend();
  }
  int listener = -1;
  uint16_t serverPort = 0, tunnelPort = 0;
  std::shared_ptr<ip::tcp::acceptor> acceptor;
};

// Sends kTransfer bytes from client to server; the seconds until the server
// read the end of the stream.
double Transfer(int client, int server) {
  static const std::vector<char> chunk(kChunk, 'x');
  auto start = std::chrono::steady_clock::now();
  std::thread sender([client] {
    for (size_t sent = 0; sent < kTransfer;) {
      ssize_t n = ::send(client, chunk.data(), std::min(kChunk, kTransfer - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
  });
  std::vector<char> in(kChunk);
  size_t got = 0;
  for (;;) {
    ssize_t n = ::recv(server, in.data(), in.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  auto end = std::chrono::steady_clock::now();
  sender.join();
  if (got != kTransfer) throw std::runtime_error("short transfer");
  return std::chrono::duration<double>(end - start).count();
}

// kSetups connections one after another: dial, one byte to the server,
// closed by the server; the seconds for all of them.
double Setups(int listener, uint16_t port) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSetups; ++i) {
    int client = Dial(port);
    char b = 'x';
    if (::send(client, &b, 1, MSG_NOSIGNAL) != 1) throw std::runtime_error("send");
    int server = Accept(listener);
    if (::recv(server, &b, 1, 0) != 1) throw std::runtime_error("recv");
    ::close(server);
    while (::recv(client, &b, 1, 0) > 0) {
    }
    ::close(client);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One direction of a relay with nothing around it: splice(2) from one
// socket into a pipe and on into the other, blocking, until the end of the
// stream.
void BareRelay(int from, int to) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  for (;;) {
    ssize_t n = ::splice(from, nullptr, p[1], nullptr, kChunk, SPLICE_F_MOVE);
    if (n <= 0) break;
    while (n > 0) {
      ssize_t m = ::splice(p[0], nullptr, to, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
      if (m <= 0) break;
      n -= m;
    }
    if (n > 0) break;
  }
  ::shutdown(to, SHUT_WR);
  ::close(p[0]);
  ::close(p[1]);
}

void BM_TunnelVsDirectTransfer(benchmark::State& state) {
  Rig rig;
  uint16_t relayPort = 0;
  int relayListener = Listen(relayPort);
  double direct = 0, tunneled = 0, relayed = 0;
  for (auto _ : state) {
    {
      int client = Dial(relayPort);
      int in = Accept(relayListener);
      int out = Dial(rig.serverPort);
      int server = Accept(rig.listener);
      std::thread relay(BareRelay, in, out);
      relayed += Transfer(client, server);
      relay.join();
      for (int fd : {client, in, out, server}) ::close(fd);
    }

    int client = Dial(rig.serverPort);
    int server = Accept(rig.listener);
    direct += Transfer(client, server);
    ::close(client);
    ::close(server);

    client = Dial(rig.tunnelPort);
    server = Accept(rig.listener);
    tunneled += Transfer(client, server);
    ::close(server);
    ::close(client);
  }
  const double bytes = static_cast<double>(kTransfer) * static_cast<double>(state.iterations());
  state.counters["direct_MBps"] = bytes / direct / 1e6;
  state.counters["tunnel_MBps"] = bytes / tunneled / 1e6;
  state.counters["tunnel_to_direct"] = direct / tunneled;
  state.counters["bare_relay_MBps"] = bytes / relayed / 1e6;
  state.counters["tunnel_to_bare_relay"] = relayed / tunneled;
  ::close(relayListener);
}
BENCHMARK(BM_TunnelVsDirectTransfer)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TunnelVsDirectSetup(benchmark::State& state) {
  Rig rig;
  double direct = 0, tunneled = 0;
  for (auto _ : state) {
    direct += Setups(rig.listener, rig.serverPort);
    tunneled += Setups(rig.listener, rig.tunnelPort);
  }
  const double conns = static_cast<double>(kSetups) * static_cast<double>(state.iterations());
  state.counters["direct_conn_per_s"] = conns / direct;
  state.counters["tunnel_conn_per_s"] = conns / tunneled;
  state.counters["tunnel_to_direct"] = direct / tunneled;
}
BENCHMARK(BM_TunnelVsDirectSetup)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
