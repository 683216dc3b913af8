// An in-memory pair of stream ends without a buffer between them, like
// net::deadline::Pipe, whose two directions shut down on their own: a
// tunnel client's fin reaches the server side as the end of the stream while
// the other direction keeps carrying the server's writes.
#pragma once

#include "common/conn.hpp"
#include "net/deadline/pipe_deadline.hpp"

#include <memory>
#include <utility>

namespace krav::transport::sudoku::tunnel {

class halfPipeConn final : public StreamConn {
 public:
  struct Shared;
  halfPipeConn(std::shared_ptr<Shared> shared, int side);
  // An end nobody holds is shut both ways, so the other end never waits on it.
  ~halfPipeConn() override;

  // One read takes at most what remains of one write; an empty write gives
  // one zero-length read.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  // Completes once the other end took all of b. An error means some bytes
  // may have been taken (the count of a partial write does not fit the result).
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override;
  // The other end's reads see the end of the stream; this end still reads.
  Error CloseWrite() override;
  // The other end's writes fail, as do this end's reads.
  Error CloseRead();
  AddrPtr LocalAddr() const override;
  AddrPtr RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  // For tests that must know an operation waits, instead of sleeping.
  bool ReadUnderWay() const;
  bool WriteUnderWay() const;

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
  net::deadline::PipeDeadline readDeadline;
  net::deadline::PipeDeadline writeDeadline;
};
using halfPipePtr = std::shared_ptr<halfPipeConn>;

std::pair<halfPipePtr, halfPipePtr> newHalfPipe();

}  // namespace krav::transport::sudoku::tunnel
