// The read-deadline wrapper for streams that are not sockets.
//
// Without a read deadline reads go straight to the upstream. With one, a
// read is done by a background coroutine on the reader's strand and the
// reader waits for its result or the deadline, whichever comes first. A read
// cut off by the deadline loses nothing: the data waits for the next read.
#pragma once

#include "common/atomic/atomic.hpp"
#include "common/conn.hpp"
#include "net/deadline/pipe_deadline.hpp"

#include <atomic>
#include <memory>
#include <vector>

namespace krav::net::deadline {

class Conn final : public StreamConn {
 public:
  explicit Conn(StreamConnPtr upstream);
  // A background read still in flight can never be delivered: the upstream
  // is closed so that its task ends.
  ~Conn() override;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Status> ReadBuffer(buf::Buffer& b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override;

  Error Close() override;
  // The upstream's own deadlines; the wrapper's read deadline stays as it was.
  // Enforced by the wrapper, except after a deadline was set while a direct
  // read ran: then it passes to the upstream for good.
  Error SetReadDeadline(TimePoint t) override;

  StreamConnPtr Upstream() const override { return ExtendedConn; }
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }

  // Shared with the background read, which may outlive the wrapper.
  struct State;

 private:
  awaitable<Result<size_t>> read(std::span<uint8_t> room, buf::Buffer* into);

  StreamConnPtr ExtendedConn;
  std::shared_ptr<State> state_;
};

// Wraps a stream; StreamConn already reads and writes buffers, so it is used
// as the extended connection unchanged.
std::shared_ptr<Conn> NewConn(StreamConnPtr conn);

}  // namespace krav::net::deadline
