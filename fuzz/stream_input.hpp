// Fuzz support for the stream layers: fuzz bytes as what a peer sends,
// handed out in pieces whose sizes come from the bytes themselves (as a
// network would cut them), and the runtime the layers' coroutines need.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace krav::fuzzing {

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Reads give the input, then the end of the stream; writes are counted.
class InputConn final : public StreamConn {
 public:
  InputConn(std::span<const uint8_t> in, uint8_t cut) : in_(in.begin(), in.end()), cut_(cut ? cut : 1) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (closed_) co_return ErrClosed();
    if (off_ == in_.size()) co_return ErrEof();
    size_t n = std::min({b.size(), in_.size() - off_, size_t(cut_) * 7 + 1});
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (closed_) co_return ErrClosed();
    written += b.size();
    co_return b.size();
  }
  Error Close() override {
    closed_ = true;
    return Error();
  }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  size_t written = 0;

 private:
  std::vector<uint8_t> in_;
  size_t off_ = 0;
  uint8_t cut_;
  bool closed_ = false;
};

// Runs op to its end on the core's runtime.
template <class T>
T Run(awaitable<T> op) {
  static bool started = [] {
    runtime::Start(1);
    return true;
  }();
  (void)started;
  return RunSync(std::move(op));
}

}  // namespace krav::fuzzing
