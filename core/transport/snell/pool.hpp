// Reused Snell streams (version 2 always, version 4 on request): one request
// per PoolConn; its end is marked by a zero chunk each way. A stream goes
// back to the idle queue only when both marks have passed (the server's
// read and our own sent); otherwise the next request could read the tail of
// this one's answer, so Close closes it instead.
#pragma once

#include "common/pool/pool.hpp"
#include "transport/snell/snell.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace krav::transport::snell {

inline constexpr std::int64_t kPoolMaxAgeMs = 15000;
inline constexpr std::size_t kPoolSize = 10;

class Pool;

class PoolConn final : public ::krav::StreamConn {
 public:
  // ex: the strand of the task that uses the connection, where the end
  // mark's write runs beside its reads.
  PoolConn(SnellPtr s, std::shared_ptr<const Pool> pool, Executor ex);
  ~PoolConn() override { (void)Close(); }

  // The server's zero chunk reads as the end of the stream.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return st_->s->Inner()->Write(b); }
  // Sends our end mark, once. The write runs on its own (this call cannot
  // wait for it): its error shows in the next calls and in EndMarkSent.
  Error CloseWrite() override;
  // Back to the pool once the request has ended cleanly both ways (when our
  // end mark is still on its way, as soon as it is out), else closed.
  Error Close() override;

  awaitable<Status> ReadReply() { return st_->s->ReadReply(); }
  const SnellPtr& Stream() const { return st_->s; }
  StreamConnPtr Upstream() const override { return st_->s; }
  bool Ended() const;        // the server's end mark has been read
  bool EndMarkSent() const;  // ours has gone out

 private:
  struct State {
    SnellPtr s;
    std::shared_ptr<const Pool> pool;
    Executor ex;
    std::mutex mu;
    bool ended = false;         // the server's end mark read
    bool writeStarted = false;  // ours asked for
    bool writeDone = false;
    Error writeErr;
    bool closed = false;  // Close called
    bool settled = false;  // put back or closed
  };
  static awaitable<void> sendEndMark(std::shared_ptr<State> st);
  // Under st.mu, with the end mark's write done or never to come.
  static void settle(State& st, std::unique_lock<std::mutex>& lock);
  bool claimEndMark();  // true for the one caller that starts the write
  void startEndMark();

  std::shared_ptr<State> st_;
};

using Factory = std::function<awaitable<Result<SnellPtr>>(ContextPtr)>;

class Pool final : public std::enable_shared_from_this<Pool> {
 public:
  // clock: the idle ages' clock, for tests.
  explicit Pool(Factory factory, pool::NowFunc clock = {});

  awaitable<Result<std::shared_ptr<PoolConn>>> GetContext(ContextPtr ctx) const;
  awaitable<Result<std::shared_ptr<PoolConn>>> Get() const { return GetContext(Context::Background()); }
  void Put(SnellPtr s) const { p_.Put(std::move(s)); }
  std::size_t Idle() const { return p_.Idle(); }

 private:
  pool::Pool<SnellPtr> p_;
};

std::shared_ptr<Pool> NewPool(Factory factory, pool::NowFunc clock = {});

}  // namespace krav::transport::snell
