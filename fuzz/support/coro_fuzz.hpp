// Running a coroutine reader over fuzz input: a stream that hands out the
// input in pieces of a chosen size and accepts every write, and a run of a
// coroutine to its end on an io_context of its own.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

namespace krav::fuzzsupport {

class InputConn final : public StreamConn {
 public:
  // piece 0 means "as much as the reader asks for".
  InputConn(std::span<const uint8_t> in, size_t piece) : in_(in), piece_(piece) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (in_.empty()) co_return ErrEof();
    size_t n = std::min(b.size(), in_.size());
    if (piece_ != 0) n = std::min(n, piece_);
    std::memcpy(b.data(), in_.data(), n);
    in_ = in_.subspan(n);
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    written.insert(written.end(), b.begin(), b.end());
    co_return b.size();
  }
  Error Close() override { return Error(); }
  // What later reads give (after a write that needed an empty input).
  void SetInput(std::span<const uint8_t> in) { in_ = in; }
  std::vector<uint8_t> written;

 private:
  std::span<const uint8_t> in_;
  size_t piece_;
};

inline void Run(awaitable<void> task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  io.run();
}

// Reads c until it fails (at most limit reads) in reads of size n; the bytes read.
inline awaitable<std::vector<uint8_t>> Drain(StreamConn& c, size_t n, int limit = 100000) {
  std::vector<uint8_t> out, b(std::max<size_t>(n, 1));
  for (int i = 0; i < limit; ++i) {
    auto r = co_await c.Read(b);
    if (!r.ok()) break;
    out.insert(out.end(), b.begin(), b.begin() + long(*r));
  }
  co_return out;
}

}  // namespace krav::fuzzsupport
