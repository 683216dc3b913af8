/*
 * Puts a read deadline on a stream by letting a background coroutine do the upstream read while
 * the reader waits for its result or the deadline event. Read and ReadBuffer share one loop,
 * read(), which decides under the state's mutex what to do next: time out, deliver stored bytes,
 * read directly, start pipeRead or wait. pipeRead stores its outcome in the same state and wakes
 * the waiters, who then look again. Writes and Close go straight to the upstream.
 */
#include "net/deadline/conn.hpp"

#include "net/deadline/read_state.hpp"
#include "net/deadline/wait_guards.hpp"

#include "common/buf/buffer.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

namespace krav::net::deadline {

namespace {

// What one background read got: data or an error (a read never gives both).
struct connReadResult {
  std::vector<uint8_t> buffer;
  size_t off = 0;  // bytes already given to readers
  Error err;
};

}  // namespace

// The slot moves from Token (no background read, nothing stored) to Pending (pipeRead under way)
// to Stored (a result waits) and back to Token once the result is used up.
struct Conn::State : ReadState<connReadResult> {};

namespace {

awaitable<void> pipeRead(std::shared_ptr<Conn::State> s, StreamConnPtr up, size_t size) {
  connReadResult res;
  try {
    std::vector<uint8_t> data(size);
    auto r = co_await up->Read(std::span<uint8_t>(data));
    if (r.ok()) {
      data.resize(std::min(*r, size));
      res.buffer = std::move(data);
    } else {
      res.err = r.error();
    }
  } catch (const std::exception& e) {
    // The slot must not stay pending, or the reader would wait forever.
    res.err = errorf("read failed: {}", e.what());
  }
  {
    // Result and slot change under one lock, so a reader that sees Stored also sees the whole
    // result.
    std::lock_guard l(s->mu);
    s->result = std::move(res);
    s->slot = Slot::Stored;
  }
  s->waiters.NotifyAll();
}

}  // namespace

Conn::Conn(StreamConnPtr upstream) : ExtendedConn(std::move(upstream)), state_(std::make_shared<State>()) {}

Conn::~Conn() {
  bool pending;
  {
    std::lock_guard l(state_->mu);
    pending = state_->slot == Slot::Pending;
  }
  if (pending) ExtendedConn->Close();
}

std::shared_ptr<Conn> NewConn(StreamConnPtr conn) { return std::make_shared<Conn>(std::move(conn)); }

awaitable<Result<size_t>> Conn::read(std::span<uint8_t> room, buf::Buffer* into) {
  auto s = state_;
  auto up = ExtendedConn;
  // No deadline and nothing read ahead: straight to the upstream, without
  // the wake-up and subscriptions a wait needs (a cleared deadline leaves an
  // open event, so there is nothing to time out on).
  bool direct = false;
  {
    std::lock_guard l(s->mu);
    if (s->slot == Slot::Token && !s->disablePipe.load() && s->deadline.Load() == TimePoint{}) {
      s->inRead.store(true);
      direct = true;
    }
  }
  if (direct) {
    FlagGuard fg(&s->inRead);
    if (into) {
      auto st = co_await up->ReadBuffer(*into);
      if (!st.ok()) co_return st.error();
      co_return size_t{0};
    }
    co_return co_await up->Read(room);
  }
  auto ex = co_await asio::this_coro::executor;
  auto w = Wakeup::New();
  WaiterGuard wg(s->waiters, w);
  Subscription sub;

  for (;;) {
    auto e = s->pipeDeadline.Wait();
    if (sub.event() != e) sub = Subscription(e, w);

    enum class Act { Timeout, Delivered, Direct, DirectFlagged, Wait } act = Act::Wait;
    Result<size_t> out = size_t{0};
    bool spawn = false;
    {
      std::lock_guard l(s->mu);
      // An expired deadline wins even over a stored result, which stays in the slot for a later
      // read.
      if (e->Closed()) {
        act = Act::Timeout;
      } else if (s->slot == Slot::Stored) {
        auto& r = s->result;
        const size_t left = r.buffer.size() - r.off;
        if (left == 0 && r.err) {
          out = r.err;
        } else {
          if (into) room = into->FreeBytes();
          // With 1000 bytes stored and room for 400, n is 400 and off becomes 400, so the slot
          // stays Stored. A next read with room for 600 or more takes the rest, off reaches 1000
          // and the slot returns to Token.
          const size_t n = std::min(room.size(), left);
          if (n) std::memcpy(room.data(), r.buffer.data() + r.off, n);
          if (into) into->Extend(n);
          r.off += n;
          out = n;
        }
        // Also true for an error, where both are 0, so a failure is delivered once and the next
        // read starts afresh.
        if (r.off == r.buffer.size()) {
          s->result = connReadResult{};
          s->slot = Slot::Token;
        }
        act = Act::Delivered;
      } else if (s->slot == Slot::Token) {
        if (s->disablePipe.load()) {
          act = Act::Direct;
        } else if (s->deadline.Load() == TimePoint{}) {
          s->inRead.store(true);
          act = Act::DirectFlagged;
        } else {
          // Claimed under the lock, so a second reader finds Pending and waits instead of starting
          // another upstream read.
          s->slot = Slot::Pending;
          spawn = true;
        }
      }
    }
    if (spawn) {
      // Same strand: the background read never runs beside this code.
      const size_t size = into ? into->FreeLen() : room.size();
      SpawnOn(ex, pipeRead(s, up, size), "deadline read");
      continue;
    }

    switch (act) {
      case Act::Timeout:
        co_return ErrTimeout();
      case Act::Delivered:
        co_return out;
      case Act::Direct:
      case Act::DirectFlagged: {
        // Only DirectFlagged has set inRead, so Direct gives the guard no flag.
        FlagGuard fg(act == Act::DirectFlagged ? &s->inRead : nullptr);
        if (into) {
          auto st = co_await up->ReadBuffer(*into);
          if (!st.ok()) co_return st.error();
          co_return size_t{0};
        }
        co_return co_await up->Read(room);
      }
      case Act::Wait:
        break;
    }
    // A cancelled reader leaves the background read running; its result stays in the slot for the
    // next read.
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return ErrCanceled();
    co_await w->Wait();
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return ErrCanceled();
  }
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) { return read(b, nullptr); }

awaitable<Status> Conn::ReadBuffer(buf::Buffer& b) {
  auto r = co_await read({}, &b);
  if (!r.ok()) co_return r.error();
  co_return Status();
}

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) { return ExtendedConn->Write(b); }

awaitable<Status> Conn::WriteBuffer(buf::Buffer&& b) { return ExtendedConn->WriteBuffer(std::move(b)); }

Error Conn::Close() { return ExtendedConn->Close(); }

Error Conn::SetReadDeadline(TimePoint t) {
  if (state_->TakeReadDeadline(t)) return Error();
  return ExtendedConn->SetReadDeadline(t);
}

bool Conn::ReaderReplaceable() const { return state_->ReaderReplaceable(); }

}  // namespace krav::net::deadline
