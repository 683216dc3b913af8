// The cost of counting: bytes per second through a statistics tracker
// against the bare connection, measured in one run.
//
// BM_TrackerWrite: 16 KiB writes into an in-memory stream that copies them
// (arg 0: bare, arg 1: tracked). BM_TrackerRelay: 64 MiB relayed over
// loopback TCP (client -> relay -> server), the outbound side bare (arg 0)
// or inside a tracker (arg 1), which the copy bypasses while counting.
#include "common/async.hpp"
#include "net/conn/layers.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/tcp_listener.hpp"
#include "tunnel/statistic/statistic.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace krav;
namespace statistic = krav::tunnel::statistic;

// Copies every write into a scratch block, as a socket's copy would.
class CopySink final : public Conn {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return b.size(); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // The scratch block holds 64 KiB, so the benchmark's 16 KiB writes are copied whole. The
    // smaller size bounds the copy: a write of 100,000 bytes would copy its first 65,536 and still
    // report 100,000.
    std::memcpy(scratch_.data(), b.data(), std::min(b.size(), scratch_.size()));
    // Nothing reads the scratch block, so without this the optimiser could drop the copy and the
    // bare figure would lose its main cost.
    benchmark::DoNotOptimize(scratch_.data());
    co_return b.size();
  }
  Error Close() override { return Error(); }
  void AppendToChains(const ProxyAdapter&) override {}
  Chain Chains() const override { return Chain{"ss1"}; }
  Chain ProviderChains() const override { return Chain{""}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(1 << 16);
};

constexpr size_t kWriteChunk = 16 << 10;
// 4096 writes of 16 KiB make 64 MiB per iteration, which spreads the cost of entering RunSync
// thinly over the writes.
constexpr int kWritesPerRun = 4096;

awaitable<void> WriteLoop(ConnPtr c) {
  std::vector<uint8_t> b(kWriteChunk, 1);
  for (int i = 0; i < kWritesPerRun; ++i) (void)co_await c->Write(b);
}

void BM_TrackerWrite(benchmark::State& state) {
  auto manager = std::make_shared<statistic::Manager>();
  ConnPtr c = std::make_shared<CopySink>();
  // The tracker takes the place of the bare stream behind the same pointer type, so WriteLoop runs
  // unchanged and the difference between the two arguments is the tracker's cost.
  if (state.range(0) == 1) c = statistic::NewTCPTracker(c, manager, nullptr, nullptr, 0, 0, true);
  for (auto _ : state) RunSync(WriteLoop(c));
  // The product is taken in 64 bits: one iteration is 67,108,864 bytes, so 32 iterations would
  // already overflow a 32-bit int.
  state.SetBytesProcessed(int64_t(state.iterations()) * kWritesPerRun * int64_t{kWriteChunk});
  (void)c->Close();
}
BENCHMARK(BM_TrackerWrite)->Arg(0)->Arg(1)->UseRealTime();

// A bare stream with a route, so both variants relay the same layers.
class Route final : public Conn {
 public:
  explicit Route(StreamConnPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await inner_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return co_await inner_->Write(b); }
  Error Close() override { return inner_->Close(); }
  // Upstream and the two replaceable flags let a copy go past this layer to the stream beneath.
  // That holds because Read and Write hand the bytes on unchanged and keep no buffer of their own.
  StreamConnPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void AppendToChains(const ProxyAdapter&) override {}
  Chain Chains() const override { return Chain{"ss1"}; }
  Chain ProviderChains() const override { return Chain{""}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  StreamConnPtr inner_;
};

constexpr size_t kTransfer = size_t{64} << 20;

// Connecting before accepting works on one thread because the kernel completes a loopback connect
// from the listen backlog. One pair is made at a time per listener, so Accept returns the peer of
// the connection just opened.
std::pair<StreamConnPtr, StreamConnPtr> Pair(const std::shared_ptr<net::socket::TcpListener>& l) {
  auto c = RunSync(net::socket::TcpConn::Connect(*l->Addr()->GetAddrPort()));
  auto s = RunSync(l->Accept());
  if (!c.ok() || !s.ok()) throw std::runtime_error("connect");
  return {*c, *s};
}

awaitable<void> Produce(StreamConnPtr c) {
  std::vector<uint8_t> b(256 << 10, 7);
  // 64 MiB is 256 blocks of 256 KiB, so the loop ends exactly on the transfer size. Another block
  // size would have to divide it evenly, or the byte count reported by the benchmark would no
  // longer match.
  for (size_t sent = 0; sent < kTransfer; sent += b.size()) {
    if (!(co_await c->Write(b)).ok()) break;
  }
  // Consume has no byte count to stop at, so the end of the stream has to travel from here through
  // the relay to it.
  net::closeWrite(*c);
}

awaitable<void> Consume(StreamConnPtr c) {
  std::vector<uint8_t> b(256 << 10);
  for (;;) {
    if (!(co_await c->Read(b)).ok()) break;
  }
  (void)c->Close();
}

awaitable<void> RelayOnce(StreamConnPtr in, StreamConnPtr out) { co_await net::Relay(in, out); }

awaitable<void> Transfer(StreamConnPtr clientOut, StreamConnPtr relayIn, StreamConnPtr relayOut,
                         StreamConnPtr serverIn) {
  auto ex = co_await asio::this_coro::executor;
  // Producer and relay run as tasks of their own while this coroutine awaits the consumer alone.
  // The timed part thus ends when the receiving side's read fails, normally at end of stream, not
  // when the last write is handed over.
  Spawn(Produce(clientOut), "produce");
  Spawn(RelayOnce(relayIn, relayOut), "relay");
  co_await Consume(serverIn);
  (void)ex;
}

void BM_TrackerRelay(benchmark::State& state) {
  auto lIn = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  auto lOut = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  if (!lIn.ok() || !lOut.ok()) {
    state.SkipWithError("listen");
    return;
  }
  auto manager = std::make_shared<statistic::Manager>();
  for (auto _ : state) {
    // Both connection pairs are opened anew for each iteration, since a transfer ends by closing
    // them, and the set-up stays outside the measured time.
    state.PauseTiming();
    auto [client, relayIn] = Pair(*lIn);
    auto [relayOutRaw, server] = Pair(*lOut);
    ConnPtr relayOut = std::make_shared<Route>(relayOutRaw);
    if (state.range(0) == 1) relayOut = statistic::NewTCPTracker(relayOut, manager, nullptr, nullptr, 0, 0, true);
    state.ResumeTiming();
    RunSync(Transfer(client, relayIn, relayOut, server));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransfer));
}
BENCHMARK(BM_TrackerRelay)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
