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
//
// WriteFrom leaves a frame's data in the connection (a Source) and lets
// readers take it from there straight into their buffers, without a copy
// through the session's buffer. A reader that finds nothing waits inside
// the source itself, with its deadline on that wait, so a read deadline
// still cuts a read off in the middle of a frame without losing any of it.
#pragma once

#include "common/async.hpp"
#include "common/result.hpp"
#include "net/deadline/pipe_deadline.hpp"
#include "transport/anytls/frame.hpp"

#include <array>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace krav::transport::anytls {

// The connection below a session, as WriteFrom reads it.
class Source {
 public:
  virtual ~Source() = default;
  // Up to b's size of what already arrived, without waiting; 0: nothing yet.
  virtual Result<size_t> ReadReceived(std::span<uint8_t> b) = 0;
  // Waits until more arrived; a passed read deadline ends it with a
  // time-out, nothing lost.
  virtual awaitable<Status> Receive() = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
};

// The bytes of the next frame's header a reader took from the source after
// the end of a frame (see WriteFrom).
struct HeadCarry {
  std::array<uint8_t, kHeaderSize> b{};
  size_t n = 0;
};

class RecvPipe final : public std::enable_shared_from_this<RecvPipe> {
 public:
  RecvPipe() = default;
  ~RecvPipe();

  awaitable<Result<size_t>> Read(std::span<uint8_t> b);
  // Until readers took all of b, or the pipe closed (the closed-pipe error).
  awaitable<Status> Write(std::span<const uint8_t> b);
  // Until readers took n bytes from src (a reader that finds none waits on
  // src itself; the writer waits there only to fill a parked read), or the
  // pipe closed: then the number of bytes of the n still unread in src.
  // Fails with src's failure. A reader that took the frame's last bytes
  // reads the next header too (the next read waits for what has not
  // arrived): a data frame of the same stream (id sid) it goes on with
  // itself; the bytes of any other header, or of one still pending when
  // the readers left, are handed back in carry, for the writer to go on
  // from.
  awaitable<Result<size_t>> WriteFrom(Source& src, size_t n, uint32_t sid, HeadCarry& carry);
  // Reads then fail with err (the closed-pipe error when empty).
  void Close(Error err = Error());
  bool Closed() const;
  // TimePoint{} clears it; a passed one fires at once.
  Error SetReadDeadline(TimePoint t);
  // A read is parked waiting for data (tests).
  bool ReadWaiting() const;

 private:
  bool deadlinePassed() const;  // under mu_
  // Under mu_: a waiting read's buffer filled from src_ (a reader is
  // woken when it got bytes).
  bool fillRoomFromSource();

  mutable std::mutex mu_;
  const uint8_t* data_ = nullptr;
  size_t left_ = 0;
  struct RoomGuard;
  std::span<uint8_t> room_;          // the buffer of a waiting read
  const void* roomOwner_ = nullptr;  // that read, until it collected given_
  size_t given_ = 0;                 // bytes a write put there
  // WriteFrom's frame: what is left of it in src_. One side at a time
  // waits inside src_ (receiving_; nobody reads src_ meanwhile): a reader
  // that found nothing, or the writer for a waiting read's buffer
  // (needInput_).
  Source* src_ = nullptr;
  size_t srcLeft_ = 0;
  bool needInput_ = false;
  bool receiving_ = false;
  bool readerReceiving_ = false;
  bool srcDeadlineSet_ = false;  // a deadline given to src_ during a reader's wait
  uint32_t srcSid_ = 0;
  HeadCarry head_;  // what a reader took of the next header
  // Under mu_, by a reader that took a frame's last bytes.
  void takeNextHeader();
  // Under mu_: head_ whole; true when it is more data of this stream
  // (srcLeft_ set), else it is the writer's.
  bool continueWithHeader();
  // A header still pending when the last read left (gen: which one) goes
  // back to the writer.
  void giveBackHeader(uint64_t gen);
  // head_ holds part of the header after the frame (none of it: n 0); the
  // stream's next read reads the rest, the writer waits meanwhile.
  bool headPending_ = false;
  uint64_t headGen_ = 0;
  int readersIn_ = 0;  // reads in progress
  Error srcErr_;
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
