// An in-memory pair of connected streams without a buffer between them: a
// write hands its bytes straight to readers of the other end and completes
// once they took all of them. Each end has its own read and write deadline,
// so a pipe end needs no deadline wrapper.
//
// Every wait ends on a hand-over, a close of either end, the deadline or the
// cancellation of the waiting task; a reader that takes part of a write
// leaves the rest offered to the next read, so a writer never depends on a
// count that a reader might fail to send.
#pragma once

#include "common/conn.hpp"
#include "net/deadline/pipe_deadline.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace krav::buf {
class Buffer;
}

namespace krav::net::deadline {

const Error& ErrClosedPipe();   // "io: read/write on closed pipe", not wrapped
const Error& ErrShortBuffer();  // "short buffer"

// Where a read waiter wants room around the data of the buffers it gets.
struct ReadWaitOptions {
  size_t FrontHeadroom = 0;
  size_t RearHeadroom = 0;
  size_t MTU = 0;
};

// The address of both ends.
class pipeAddr final : public Addr {
 public:
  std::string Network() const override { return "pipe"; }
  std::string String() const override { return "pipe"; }
};

// One end of a pipe.
class pipe final : public StreamConn {
 public:
  struct Shared;  // the state of both ends
  pipe(std::shared_ptr<Shared> shared, int side);
  // An end nobody holds can no longer be read or written: closed, so the
  // other end never waits for it.
  ~pipe() override;

  // One read takes at most what remains of one write.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  // Completes when readers of the other end took all of b. An error means
  // that some bytes may have been taken (the count of a partial write does
  // not fit the result).
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override;
  // Closes this end as a reset: the other end's reads, writes and WriteTo
  // fail with the connection-reset error instead of seeing the end of the
  // stream, and a WriteTo leaves at once even while a write into its
  // destination is under way.
  Error Abort();
  // Run once, on the aborting task, when the other end aborts: the holder
  // of this end passes the reset on at once, whatever it is waiting for.
  void OnPeerAbort(std::function<void()> f);
  AddrPtr LocalAddr() const override;
  AddrPtr RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  // The read-waiter protocol: copy loops get the data in pooled buffers
  // laid out by the options. Answers that no extra copy is needed.
  bool InitializeReadWaiter(ReadWaitOptions options);
  // A fresh pooled buffer holding the next data; the caller owns it.
  awaitable<Result<buf::Buffer>> WaitReadBuffer();

  // Reads up to limit bytes and writes them to w, giving how many reached
  // it: the same bytes as Read and a write of each, but the other end's
  // writes go into w on the writer's own task, so a long body costs no
  // hand-over per chunk. Ends early, with the count so far, at the end of
  // the stream (no error), a close, the read deadline or a failed write to
  // w (that error; the other end's write fails as on a closed pipe). Apart
  // from a cancelled task it returns only when no write into w is under way.
  awaitable<Result<int64_t>> WriteTo(StreamConnPtr w, int64_t limit);

  // For tests that must know an operation is pending, instead of sleeping:
  // a read of this end is under way (its wake-ups are set up), or a write of
  // this end holds its turn.
  bool ReadUnderWay() const;
  bool WriteUnderWay() const;

 private:
  // Into b, or into a buffer laid out by the read-wait options.
  awaitable<Result<size_t>> read(std::span<uint8_t> b, buf::Buffer* out);
  bool eitherClosed() const;
  // What the other end's close means here: the end of the stream, or a
  // reset when it aborted.
  Error remoteEnd(const Error& orderly) const;
  bool remoteAborted() const;

  std::shared_ptr<Shared> shared_;
  int side_;
  PipeDeadline readDeadline;
  PipeDeadline writeDeadline;
  mutable std::mutex optMu_;
  ReadWaitOptions readWaitOptions;  // all zero until InitializeReadWaiter
};

// The two connected ends.
std::pair<StreamConnPtr, StreamConnPtr> Pipe();

}  // namespace krav::net::deadline
