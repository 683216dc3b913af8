// The HTTP-mask tunnel server's data paths beside their anchors, each pair
// timed in one loop so that a ratio compares runs on the same machine state:
//   - the half pipe beside net::deadline::Pipe, 32 KiB writes taken by a
//     reading task (counter "vs_pipe", goal at least 0.9);
//   - a stream pull's chunks over a socketpair beside raw 32 KiB writes on
//     the same socket ("chunks_vs_raw", at least 0.9), and the poll pull's
//     base64 lines ("lines_vs_raw", at least 0.5), counting payload bytes.
#include "net/deadline/pipe.hpp"
#include "transport/sudoku/tunnel/half_pipe.hpp"
#include "transport/sudoku/tunnel/wire.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace tn = krav::transport::sudoku::tunnel;
using krav::awaitable;
using krav::Result;
using TunnelBenchClock = std::chrono::steady_clock;

constexpr size_t kTunnelWrite = 32 * 1024;
// 64 writes of 32 KiB make 2 MiB per batch, the unit in which each path is timed.
constexpr int kTunnelBatch = 64;

double TunnelSince(TunnelBenchClock::time_point t) {
  return std::chrono::duration<double>(TunnelBenchClock::now() - t).count();
}

std::vector<uint8_t> TunnelPayload() {
  std::vector<uint8_t> v(kTunnelWrite);
  // The product alone repeats every 256 bytes, so the shifted index adds one for each 512-byte
  // block: byte 0 is 0 and byte 512 is 1.
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 131 + (i >> 9));
  return v;
}

awaitable<void> TunnelDrainTask(krav::StreamConnPtr c, std::shared_ptr<std::atomic<bool>> done) {
  std::vector<uint8_t> b(64 * 1024);
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r.ok()) break;
  }
  done->store(true);
}

// The payload is held by reference, so the caller has to keep it alive until the batch has been
// awaited, as the callers here do.
awaitable<bool> TunnelWriteBatch(krav::StreamConnPtr c, const std::vector<uint8_t>& data) {
  for (int i = 0; i < kTunnelBatch; ++i) {
    auto w = co_await c->Write(data);
    if (!w.ok()) co_return false;
  }
  co_return true;
}

void BM_SudokuTunnelHalfPipe(benchmark::State& state) {
  // The lambda captures nothing and gets the state as a parameter, so all that the coroutine uses
  // lies in its own frame. RunSync returns only when it is done, which keeps the state pointer
  // valid.
  krav::RunSync([](benchmark::State* st) -> awaitable<void> {
    auto data = TunnelPayload();
    auto [pa, pb] = krav::net::deadline::Pipe();
    auto [ha, hb] = tn::newHalfPipe();
    auto pipeDone = std::make_shared<std::atomic<bool>>(false);
    auto halfDone = std::make_shared<std::atomic<bool>>(false);
    // Both readers are started before the first write, so that no write has to wait for a reader
    // that does not exist yet.
    krav::Spawn(TunnelDrainTask(pb, pipeDone), "bench drain");
    krav::Spawn(TunnelDrainTask(hb, halfDone), "bench drain");
    double pipeTime = 0, halfTime = 0;
    for (auto _ : *st) {
      auto t0 = TunnelBenchClock::now();
      if (!co_await TunnelWriteBatch(pa, data)) st->SkipWithError("pipe write");
      pipeTime += TunnelSince(t0);
      auto t1 = TunnelBenchClock::now();
      if (!co_await TunnelWriteBatch(ha, data)) st->SkipWithError("half pipe write");
      double t = TunnelSince(t1);
      halfTime += t;
      st->SetIterationTime(t);
    }
    (void)pa->Close();
    (void)ha->Close();
    st->SetBytesProcessed(int64_t(st->iterations()) * kTunnelBatch * int64_t(kTunnelWrite));
    // Both paths move the same bytes, so the ratio of times is the inverse ratio of speeds: 0.9 s
    // for the pipe and 1.0 s for the half pipe give 0.9.
    st->counters["vs_pipe"] = pipeTime / halfTime;
  }(&state));
}
BENCHMARK(BM_SudokuTunnelHalfPipe)->UseManualTime();

// The writing end of a socketpair on the runtime's loop.
class TunnelBenchFdConn final : public krav::StreamConn {
 public:
  // The descriptor passes to the stream object, which closes it in Close or on destruction; the
  // caller must not close it as well.
  TunnelBenchFdConn(const asio::any_io_executor& ex, int fd) : sd_(ex, fd) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return krav::ErrEof(); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // A stream socket may take only part of a buffer, and async_write goes on until all of it is
    // sent or an error occurs. The tuple form returns that error as a value instead of throwing
    // it.
    auto [ec, n] = co_await asio::async_write(sd_, asio::buffer(b.data(), b.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return krav::Error::New(ec.message());
    co_return n;
  }
  krav::Error Close() override {
    boost::system::error_code ec;
    sd_.close(ec);
    return {};
  }

 private:
  asio::posix::stream_descriptor sd_;
};

void BM_SudokuTunnelPullChunks(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  // The reader blocks in plain read calls, so it has a thread of its own and does not stall the
  // runtime. It ends when read returns 0, after the writing end has been closed.
  std::thread reader([fd = fds[1]] {
    std::vector<char> b(256 * 1024);
    while (::read(fd, b.data(), b.size()) > 0) {
    }
    ::close(fd);
  });
  krav::RunSync([](benchmark::State* st, int fd) -> awaitable<void> {
    auto data = TunnelPayload();
    auto c = std::make_shared<TunnelBenchFdConn>(co_await asio::this_coro::executor, fd);
    // The pull reads the session's bytes straight into the writer's space.
    tn::pullChunkWriter chunks(false), lines(true);
    // Both writers are filled once before the loop, so copying the payload in is not part of the
    // measured time.
    std::copy(data.begin(), data.end(), chunks.Space().begin());
    std::copy(data.begin(), data.end(), lines.Space().begin());
    double rawTime = 0, chunkTime = 0, lineTime = 0;
    for (auto _ : *st) {
      auto t0 = TunnelBenchClock::now();
      if (!co_await TunnelWriteBatch(c, data)) st->SkipWithError("raw write");
      rawTime += TunnelSince(t0);
      auto t1 = TunnelBenchClock::now();
      for (int i = 0; i < kTunnelBatch; ++i)
        if (!(co_await chunks.Write(*c, kTunnelWrite)).ok()) st->SkipWithError("chunk write");
      double t = TunnelSince(t1);
      chunkTime += t;
      // Only the chunk writes count as the iteration's time; the raw and line times feed the
      // ratios alone.
      st->SetIterationTime(t);
      auto t2 = TunnelBenchClock::now();
      for (int i = 0; i < kTunnelBatch; ++i)
        if (!(co_await lines.Write(*c, kTunnelWrite)).ok()) st->SkipWithError("line write");
      lineTime += TunnelSince(t2);
    }
    (void)c->Close();
    st->SetBytesProcessed(int64_t(st->iterations()) * kTunnelBatch * int64_t(kTunnelWrite));
    st->counters["chunks_vs_raw"] = rawTime / chunkTime;
    // Only payload bytes are compared, so the growth of the encoding counts against the lines: 32
    // KiB becomes 43,692 characters in padded base64.
    st->counters["lines_vs_raw"] = rawTime / lineTime;
  }(&state, fds[0]));
  // The join has to follow the close at the end of the coroutine, or the reader would wait for
  // more data. Leaving the function with the thread unjoined would terminate the process.
  reader.join();
}
BENCHMARK(BM_SudokuTunnelPullChunks)->UseManualTime();

}  // namespace
