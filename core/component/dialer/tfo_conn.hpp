// A TCP Fast Open connection whose connect waits for the first write, so
// that the written bytes travel with the connection request.
//
// A read that comes before any write dials at once, without early data:
// protocols where the server speaks first would otherwise wait for a write
// that never comes.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace krav::component::dialer {

// "unexpected EOF": the dial window closed before the connection was made.
const Error& ErrUnexpectedEOF();

class tfoConn final : public StreamConn, public std::enable_shared_from_this<tfoConn> {
 public:
  using DialFunc =
      std::function<awaitable<Result<StreamConnPtr>>(ContextPtr ctx, std::vector<uint8_t> earlyData)>;

  // ctx bounds the dial; cancel ends it (Close calls it).
  tfoConn(ContextPtr ctx, CancelFunc cancel, DialFunc dialFn);
  ~tfoConn() override;

  // Connects with earlyData in the connection request.
  awaitable<Status> Dial(std::vector<uint8_t> earlyData);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Error Close() override;
  Error CloseWrite() override;

  // Those of the connection; an empty TCP address before the dial.
  AddrPtr LocalAddr() const override;
  AddrPtr RemoteAddr() const override;
  // Before the dial they do nothing.
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  StreamConnPtr Upstream() const override { return Current(); }
  bool ReaderReplaceable() const override { return Current() != nullptr; }
  bool WriterReplaceable() const override { return Current() != nullptr; }
  std::optional<bool> NeedHandshake() const override { return Current() == nullptr; }
  bool NeedAdditionalReadDeadline() const { return Current() == nullptr; }

 private:
  StreamConnPtr Current() const;
  // Dials once: the first caller dials, later ones find the connection.
  awaitable<Status> EnsureDialed(std::vector<uint8_t> earlyData, bool* dialedHere);

  mutable std::mutex mu_;
  StreamConnPtr Conn;
  std::atomic<bool> closed{false};
  AsyncMutex dialing_;  // one dial at a time
  CancelFunc cancel;
  ContextPtr ctx;
  DialFunc dialFn;
};

}  // namespace krav::component::dialer
