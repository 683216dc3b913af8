// earlyConn: a connection whose peer's response (to a request sent in the
// same flight as the first data) is read and checked only at the first read,
// so the caller can start writing at once.
//
// The response function runs once; readers that come meanwhile wait for it.
// Its error fails every read from then on; writes are not affected. Once it
// succeeded, reads may go straight to the wrapped connection.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "net/conn/extended_conn.hpp"

#include <atomic>
#include <functional>
#include <memory>

namespace krav::net {

// Reads and checks the response; an error when it is not the expected one.
// What it captures lives in the connection until it has run.
using ResponseFunc = std::function<awaitable<Error>()>;

class earlyConn final : public StreamConn {
 public:
  earlyConn(StreamConnPtr conn, ResponseFunc resFunc);

  // Runs resFunc on the first call; every call gives its result.
  awaitable<Error> Response();
  // Whether Response has run and succeeded.
  bool Success() const;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Status> ReadBuffer(buf::Buffer& b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override;

  Error Close() override;

  StreamConnPtr Upstream() const override { return ExtendedConn; }
  bool ReaderReplaceable() const override { return Success(); }
  bool WriterReplaceable() const override { return true; }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }
  size_t FrontHeadroom() const override { return ExtendedConn->FrontHeadroom(); }
  size_t RearHeadroom() const override { return ExtendedConn->RearHeadroom(); }

 private:
  StreamConnPtr ExtendedConn;
  ResponseFunc resFunc;
  AsyncMutex resOnce;  // held while resFunc runs
  std::atomic<bool> resDone_{false};
  Error resErr;  // written once, before resDone_
};

std::shared_ptr<earlyConn> NewEarlyConn(StreamConnPtr conn, ResponseFunc resFunc);

}  // namespace krav::net
