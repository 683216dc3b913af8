/*
 * Puts off checking the peer's response until a read needs it. Read and ReadBuffer first await
 * Response, which runs resFunc under resOnce and keeps the outcome in resErr; writes and Close go
 * straight down. resDone_ is stored after resErr, so whoever sees it true may read resErr without
 * the lock.
 */
#include "net/conn/early_conn.hpp"

#include <exception>

namespace krav::net {

earlyConn::earlyConn(StreamConnPtr conn, ResponseFunc f)
    : ExtendedConn(NewExtendedConn(std::move(conn))), resFunc(std::move(f)) {}

std::shared_ptr<earlyConn> NewEarlyConn(StreamConnPtr conn, ResponseFunc resFunc) {
  return std::make_shared<earlyConn>(std::move(conn), std::move(resFunc));
}

awaitable<Error> earlyConn::Response() {
  if (resDone_.load(std::memory_order_acquire)) co_return resErr;
  auto guard = co_await resOnce.Lock();
  // Tasks that queued while resFunc ran find the flag set and share its result; relaxed is enough
  // because the lock orders them.
  if (!resDone_.load(std::memory_order_relaxed)) {
    // A throwing function still counts as run: its readers must not hang
    // on it nor run it twice.
    std::exception_ptr thrown;
    try {
      // An empty resFunc leaves resErr empty, which counts as success.
      if (resFunc) resErr = co_await resFunc();
    } catch (const std::exception& e) {
      resErr = errorf("read response: {}", e.what());
      thrown = std::current_exception();
    }
    resFunc = nullptr;
    resDone_.store(true, std::memory_order_release);
    // Only the caller that ran resFunc gets the exception; later ones get resErr.
    if (thrown) std::rethrow_exception(thrown);
  }
  co_return resErr;
}

bool earlyConn::Success() const { return resDone_.load(std::memory_order_acquire) && !resErr; }

awaitable<Result<size_t>> earlyConn::Read(std::span<uint8_t> b) {
  if (auto e = co_await Response()) co_return e;
  co_return co_await ExtendedConn->Read(b);
}

awaitable<Status> earlyConn::ReadBuffer(buf::Buffer& b) {
  if (auto e = co_await Response()) co_return e;
  co_return co_await ExtendedConn->ReadBuffer(b);
}

awaitable<Result<size_t>> earlyConn::Write(std::span<const uint8_t> b) { return ExtendedConn->Write(b); }
awaitable<Status> earlyConn::WriteBuffer(buf::Buffer&& b) { return ExtendedConn->WriteBuffer(std::move(b)); }
Error earlyConn::Close() { return ExtendedConn->Close(); }

}  // namespace krav::net
