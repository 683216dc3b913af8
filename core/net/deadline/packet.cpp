/*
 * Gives datagram reads a deadline while keeping track of who must release a lent buffer. ReadFrom
 * and WaitReadFrom both enter read(), which chooses under the state's mutex between timing out,
 * taking the stored datagram, reading directly, spawning pipeWaitReadFrom and waiting. The spawned
 * read parks its datagram or error in a StoredRead, which owns the lent block until a reader takes
 * it or the state goes away. Writes and Close are forwarded to the upstream.
 */
#include "net/deadline/packet.hpp"

#include "net/deadline/read_state.hpp"
#include "net/deadline/wait_guards.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

namespace krav::net::deadline {

namespace {

// A lent datagram held by the wrapper; given back if nobody takes it.
struct StoredRead {
  PacketRead lent;
  Error err;

  StoredRead() = default;
  StoredRead(StoredRead&& o) noexcept : lent(std::move(o.lent)), err(std::move(o.err)) {
    // A move need not empty the source's callable; left set, both objects would release the same
    // block.
    o.lent.release = nullptr;
  }
  StoredRead& operator=(StoredRead&& o) noexcept {
    if (this != &o) {
      Release();
      lent = std::move(o.lent);
      o.lent.release = nullptr;
      err = std::move(o.err);
    }
    return *this;
  }
  ~StoredRead() { Release(); }
  void Release() {
    // The field is emptied before the call, so a second Release, such as the one in the
    // destructor, does not give the block back twice.
    if (lent.release) std::exchange(lent.release, nullptr)();
    lent.data = {};
  }
  PacketRead Take() {
    PacketRead out = std::move(lent);
    // Leaves nothing for the destructor to release: that duty goes to the caller with out.
    lent = PacketRead{};
    return out;
  }
};

}  // namespace

struct NetPacketConn::State : ReadState<StoredRead> {};

namespace {

awaitable<void> pipeWaitReadFrom(std::shared_ptr<NetPacketConn::State> s, DatagramConnPtr up) {
  StoredRead res;
  try {
    auto r = co_await up->WaitReadFrom();
    if (r.ok())
      res.lent = std::move(*r);
    else
      res.err = r.error();
  } catch (const std::exception& e) {
    // The slot must not stay pending, or the reader would wait forever.
    res.err = errorf("read failed: {}", e.what());
  }
  {
    std::lock_guard l(s->mu);
    s->result = std::move(res);
    s->slot = Slot::Stored;
  }
  s->waiters.NotifyAll();
}

}  // namespace

NetPacketConn::NetPacketConn(DatagramConnPtr upstream)
    : PacketConn(std::move(upstream)), state_(std::make_shared<State>()) {}

NetPacketConn::~NetPacketConn() {
  bool pending;
  {
    std::lock_guard l(state_->mu);
    pending = state_->slot == Slot::Pending;
  }
  // A task that still stores a datagram after this holds its own reference to the state; the block
  // is released when the last reference goes.
  if (pending) PacketConn->Close();
}

std::shared_ptr<NetPacketConn> NewNetPacketConn(DatagramConnPtr conn) {
  return std::make_shared<NetPacketConn>(std::move(conn));
}

DatagramConnPtr NewEnhancePacketConn(DatagramConnPtr conn) { return NewNetPacketConn(std::move(conn)); }

awaitable<Result<PacketRead>> NetPacketConn::read(std::span<uint8_t> copy_into, bool lend, size_t* copied) {
  auto s = state_;
  auto up = PacketConn;
  auto ex = co_await asio::this_coro::executor;
  auto w = Wakeup::New();
  // Registered before the loop looks at the slot; a result stored between a look and a later
  // registration would wake nobody.
  WaiterGuard wg(s->waiters, w);
  Subscription sub;

  for (;;) {
    auto e = s->pipeDeadline.Wait();
    if (sub.event() != e) sub = Subscription(e, w);

    enum class Act { Timeout, Delivered, Direct, DirectFlagged, Spawn, Wait } act = Act::Wait;
    // Declared outside the locked block, so a datagram that is not lent on is released after mu is
    // free.
    StoredRead got;
    {
      std::lock_guard l(s->mu);
      if (e->Closed()) {
        act = Act::Timeout;
      } else if (s->slot == Slot::Stored) {
        got = std::move(s->result);
        // A datagram is consumed whole, even when cut, so the slot is free for the next read at
        // once.
        s->slot = Slot::Token;
        act = Act::Delivered;
      } else if (s->slot == Slot::Token) {
        if (s->disablePipe.load()) {
          act = Act::Direct;
        } else if (s->deadline.Load() == TimePoint{}) {
          s->inRead.store(true);
          act = Act::DirectFlagged;
        } else {
          s->slot = Slot::Pending;
          act = Act::Spawn;
        }
      }
    }

    switch (act) {
      case Act::Timeout:
        co_return ErrTimeout();
      case Act::Delivered: {
        if (got.err) co_return got.err;
        if (lend) co_return got.Take();
        // Copied once, then the lent block goes back at once.
        const size_t n = std::min(copy_into.size(), got.lent.data.size());
        // For a 1500-byte datagram and room for 1200, n is 1200; the other 300 bytes are dropped
        // when got releases the block on return.
        if (n) std::memcpy(copy_into.data(), got.lent.data.data(), n);
        *copied = n;
        PacketRead out;
        out.from = got.lent.from;
        co_return out;
      }
      case Act::Direct:
      case Act::DirectFlagged: {
        FlagGuard fg(act == Act::DirectFlagged ? &s->inRead : nullptr);
        if (lend) co_return co_await up->WaitReadFrom();
        auto r = co_await up->ReadFrom(copy_into);
        if (!r.ok()) co_return r.error();
        *copied = r->first;
        PacketRead out;
        out.from = std::move(r->second);
        co_return out;
      }
      case Act::Spawn:
        // Same strand: the background read never runs beside this code.
        SpawnOn(ex, pipeWaitReadFrom(s, up), "deadline packet read");
        // Goes round once more before sleeping, so a result or deadline that came meanwhile is
        // seen.
        continue;
      case Act::Wait:
        break;
    }
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return ErrCanceled();
    co_await w->Wait();
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return ErrCanceled();
  }
}

awaitable<Result<std::pair<size_t, AddrPtr>>> NetPacketConn::ReadFrom(std::span<uint8_t> b) {
  size_t n = 0;
  auto r = co_await read(b, false, &n);
  if (!r.ok()) co_return r.error();
  co_return std::make_pair(n, std::move(r->from));
}

awaitable<Result<PacketRead>> NetPacketConn::WaitReadFrom() {
  // The lending paths return before the count is written, so this only fills the parameter.
  size_t unused = 0;
  co_return co_await read({}, true, &unused);
}

awaitable<Result<size_t>> NetPacketConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  return PacketConn->WriteTo(b, std::move(to));
}

Error NetPacketConn::Close() { return PacketConn->Close(); }
AddrPtr NetPacketConn::LocalAddr() const { return PacketConn->LocalAddr(); }
Error NetPacketConn::SetDeadline(TimePoint t) { return PacketConn->SetDeadline(t); }
Error NetPacketConn::SetWriteDeadline(TimePoint t) { return PacketConn->SetWriteDeadline(t); }

Error NetPacketConn::SetReadDeadline(TimePoint t) {
  if (state_->TakeReadDeadline(t)) return Error();
  return PacketConn->SetReadDeadline(t);
}

bool NetPacketConn::ReaderReplaceable() const { return state_->ReaderReplaceable(); }

}  // namespace krav::net::deadline
