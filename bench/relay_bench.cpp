// Relay throughput between two loopback TCP connections (client -> [relay]
// -> server) against a direct loopback transfer of the same data, measured
// in one run. The client and the server are plain blocking sockets on
// threads of their own, so both transfers are driven alike; the relay runs
// on the runtime. Arg 0: plain sockets on both sides (spliced); arg 1: a
// pass-through layer on the outbound side keeps the copy on pooled buffers.
#include "common/async.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/tcp_conn.hpp"

#include "loopback_sockets.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace ip = boost::asio::ip;
using krav::StreamConnPtr;

constexpr size_t kTransfer = size_t{64} << 20;
constexpr size_t kChunk = 256 << 10;

// A layer that passes everything through and offers no bypass.
class PassThrough final : public krav::StreamConn {
 public:
  explicit PassThrough(StreamConnPtr inner) : inner_(std::move(inner)) {}
  krav::awaitable<krav::Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  krav::awaitable<krav::Result<size_t>> Write(std::span<const uint8_t> b) override { return inner_->Write(b); }
  krav::Error Close() override { return inner_->Close(); }
  StreamConnPtr Upstream() const override { return inner_; }

 private:
  StreamConnPtr inner_;
};

using krav::bench::Accept;
using krav::bench::Dial;
using krav::bench::Listen;

// Sends kTransfer bytes from client to server and gives the seconds until
// the server read the end of the stream.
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

// Accepts one inbound connection, dials the server and relays them.
krav::awaitable<void> RelayOne(std::shared_ptr<ip::tcp::acceptor> acceptor, uint16_t serverPort, bool layered,
                               std::shared_ptr<std::promise<void>> done) {
  auto s = co_await acceptor->async_accept(krav::asio::use_awaitable);
  StreamConnPtr left = krav::net::socket::TcpConn::New(std::move(s));
  const krav::AddrPort server{krav::IpAddr::V4(127, 0, 0, 1), serverPort};  // named: no temporaries in co_await
  auto dialed = co_await krav::net::socket::TcpConn::Connect(server);
  if (dialed.ok()) {
    StreamConnPtr right = std::move(*dialed);
    if (layered) right = std::make_shared<PassThrough>(right);
    co_await krav::net::Relay(left, right);
  }
  done->set_value();
}

void BM_RelayVsDirect(benchmark::State& state) {
  const bool layered = state.range(0) == 1;
  uint16_t serverPort = 0;
  int listener = Listen(serverPort);
  auto acceptor = std::make_shared<ip::tcp::acceptor>(krav::runtime::IoContext(),
                                                      ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  const uint16_t relayPort = acceptor->local_endpoint().port();
  double direct = 0, relayed = 0;
  for (auto _ : state) {
    {
      int client = Dial(serverPort);
      int server = Accept(listener);
      direct += Transfer(client, server);
      ::close(client);
      ::close(server);
    }
    {
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      krav::Spawn(RelayOne(acceptor, serverPort, layered, done), "bench relay");
      int client = Dial(relayPort);
      int server = Accept(listener);
      relayed += Transfer(client, server);
      ::close(server);
      finished.wait();
      ::close(client);
    }
  }
  ::close(listener);
  const double bytes = static_cast<double>(kTransfer) * static_cast<double>(state.iterations());
  state.counters["direct_MBps"] = bytes / direct / 1e6;
  state.counters["relay_MBps"] = bytes / relayed / 1e6;
  state.counters["relay_to_direct"] = direct / relayed;
}
BENCHMARK(BM_RelayVsDirect)->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
