/*
 * Lends out Snell streams for one request each and decides at the end whether a stream can serve
 * another. The state is shared with the coroutine that writes the end mark, so that write can
 * finish after the PoolConn is gone. Close and sendEndMark meet under the mutex, and whichever
 * finds the request complete calls settle.
 */
#include "transport/snell/pool.hpp"

#include "transport/shadowsocks/shadowaead.hpp"

#include <utility>

namespace krav::transport::snell {

PoolConn::PoolConn(SnellPtr s, std::shared_ptr<const Pool> pool, Executor ex) : st_(std::make_shared<State>()) {
  st_->s = std::move(s);
  st_->pool = std::move(pool);
  st_->ex = std::move(ex);
}

awaitable<Result<size_t>> PoolConn::Read(std::span<uint8_t> b) {
  auto r = co_await st_->s->Read(b);
  if (!r.ok() && r.error() == shadowsocks::shadowaead::ErrZeroChunk()) {
    std::lock_guard g(st_->mu);
    st_->ended = true;
    co_return ErrEof();
  }
  co_return r;
}

bool PoolConn::Ended() const {
  std::lock_guard g(st_->mu);
  return st_->ended;
}

bool PoolConn::EndMarkSent() const {
  std::lock_guard g(st_->mu);
  return st_->writeDone && !st_->writeErr;
}

awaitable<void> PoolConn::sendEndMark(std::shared_ptr<State> st) {
  // A write of no bytes is the end mark. The lock is taken only afterwards, as a mutex must not be
  // held across a co_await.
  auto w = co_await st->s->Inner()->Write(std::span<const uint8_t>());
  std::unique_lock lock(st->mu);
  st->writeDone = true;
  if (!w.ok()) st->writeErr = w.error();
  // Close came while the write was under way and left the settling to this coroutine.
  if (st->closed) settle(*st, lock);
}

bool PoolConn::claimEndMark() {
  std::lock_guard g(st_->mu);
  return !std::exchange(st_->writeStarted, true);
}

void PoolConn::startEndMark() {
  // A connection's I/O stays on its task's strand. The spawn may run the
  // write at once, on this thread: no lock is held here.
  SpawnOn(st_->ex, sendEndMark(st_), "snell end mark");
}

Error PoolConn::CloseWrite() {
  if (claimEndMark()) startEndMark();
  std::lock_guard g(st_->mu);
  return st_->writeErr;
}

// Returns with the lock released: closing the stream or putting it back happens outside the mutex,
// on copies taken under it.
void PoolConn::settle(State& st, std::unique_lock<std::mutex>& lock) {
  if (st.settled) return;
  st.settled = true;
  const bool reuse = st.ended && st.writeDone && !st.writeErr;
  SnellPtr s = st.s;
  std::shared_ptr<const Pool> pool = st.pool;
  lock.unlock();
  if (!reuse || !pool) {
    (void)s->Inner()->Close();
    return;
  }
  // The tunnel may have set a read deadline to stop a copy.
  (void)s->Inner()->SetReadDeadline(TimePoint{});
  s->ClearReply();
  pool->Put(std::move(s));
}

Error PoolConn::Close() {
  std::unique_lock lock(st_->mu);
  if (st_->closed) return st_->writeErr;
  st_->closed = true;
  if (!st_->ended) {
    // The answer was not read to its end: the stream cannot carry another.
    settle(*st_, lock);
    return Error();
  }
  if (!st_->writeStarted) {
    st_->writeStarted = true;
    lock.unlock();
    startEndMark();  // settles when it is done
    return Error();
  }
  if (st_->writeDone) {
    Error e = st_->writeErr;
    settle(*st_, lock);
    return e;
  }
  // The mark is still being written, and sendEndMark will settle when it sees closed.
  return Error();
}

Pool::Pool(Factory factory, pool::NowFunc clock)
    : p_(pool::Factory<SnellPtr>(std::move(factory)), pool::WithAge(kPoolMaxAgeMs), pool::WithSize(kPoolSize),
         pool::WithEvict([](SnellPtr s) { (void)s->Inner()->Close(); }), pool::WithClock(std::move(clock))) {}

awaitable<Result<std::shared_ptr<PoolConn>>> Pool::GetContext(ContextPtr ctx) const {
  auto s = co_await p_.GetContext(std::move(ctx));
  if (!s.ok()) co_return s.error();
  // The caller's executor becomes the one the end mark is written on.
  co_return std::make_shared<PoolConn>(std::move(*s), shared_from_this(), co_await asio::this_coro::executor);
}

std::shared_ptr<Pool> NewPool(Factory factory, pool::NowFunc clock) {
  return std::make_shared<Pool>(std::move(factory), std::move(clock));
}

}  // namespace krav::transport::snell
