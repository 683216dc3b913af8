// The receive direction of one AnyTLS stream: an unbuffered, synchronous
// hand-over from the session's receive loop to the stream's reader. A write
// returns once readers took all of its bytes (each read copies what fits);
// closing wakes both sides, after which reads and writes fail with the
// closed-pipe error. The read deadline fails a waiting or later read with
// the time-out error.
//
// One persistent wake-up per side instead of per operation. A write that
// finds a read waiting copies into the reader's buffer itself and, when that
// takes all of it, returns at once: one resumption per payload, the reader's.
#pragma once

#include "common/async.hpp"
#include "common/result.hpp"
#include "net/deadline/pipe_deadline.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace krav::transport::anytls {

class RecvPipe final : public std::enable_shared_from_this<RecvPipe> {
 public:
  RecvPipe() = default;
  ~RecvPipe();

  awaitable<Result<size_t>> Read(std::span<uint8_t> b);
  // Until readers took all of b, or the pipe closed (the closed-pipe error).
  awaitable<Status> Write(std::span<const uint8_t> b);
  // Reads then fail with err (the closed-pipe error when empty).
  void Close(Error err = Error());
  bool Closed() const;
  // TimePoint{} clears it; a passed one fires at once.
  Error SetReadDeadline(TimePoint t);
  // A read is parked waiting for data (tests).
  bool ReadWaiting() const;

 private:
  bool deadlinePassed() const;  // under mu_

  mutable std::mutex mu_;
  const uint8_t* data_ = nullptr;
  size_t left_ = 0;
  struct RoomGuard;
  std::span<uint8_t> room_;          // the buffer of a waiting read
  const void* roomOwner_ = nullptr;  // that read, until it collected given_
  size_t given_ = 0;                 // bytes a write put there
  bool closed_ = false;
  Error closeErr_;
  bool readWaiting_ = false;
  TimePoint deadline_{};
  bool deadlineFired_ = false;
  uint64_t alarm_ = 0;
  std::shared_ptr<net::deadline::Wakeup> reader_ = net::deadline::Wakeup::New();
  std::shared_ptr<net::deadline::Wakeup> writer_ = net::deadline::Wakeup::New();
};

}  // namespace krav::transport::anytls
