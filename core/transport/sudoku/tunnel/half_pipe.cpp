/*
 * Joins two in-memory stream ends so that a write lends its caller's bytes directly to the reads
 * of the other end. Both ends share one block with a channel per direction and two close events
 * per end. A write takes its channel's turn, offers its span, wakes the readers and waits until
 * the offer is drained; reads copy from the front and wake the writer once nothing is left. With
 * nothing buffered, a finished write means the other side took all its bytes.
 */
#include "transport/sudoku/tunnel/half_pipe.hpp"

#include "net/deadline/pipe.hpp"
#include "net/deadline/wait_guards.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace krav::transport::sudoku::tunnel {

using net::deadline::Cancelled;
using net::deadline::ErrClosedPipe;
using net::deadline::Event;
using net::deadline::EventPtr;
using net::deadline::Subscription;
using net::deadline::WaiterGuard;
using net::deadline::WaiterList;
using net::deadline::Wakeup;

namespace {

// The rest of the current write of one end; readers take from the front
// under mu, the writer waits until nothing is left.
struct halfPipeChannel {
  std::mutex mu;
  // Points into the writer's own buffer, so it is valid only while that write is under way and
  // must be used under mu.
  const uint8_t* data = nullptr;
  size_t left = 0;
  // Kept apart from left because an empty write is an offer too: offered is true with left at 0
  // until one read takes it.
  bool offered = false;
  bool turn = false;  // a write holds the end, so its bytes stay together
  WaiterList readers;
  WaiterList writers;
};

// Withdraws a write's offer on every way out, so no reader sees bytes of a
// write that returned, and wakes the next writer.
struct halfPipeTurn {
  // Built only after turn was won: a write that gives up while still queueing must not clear the
  // offer of the one running.
  explicit halfPipeTurn(halfPipeChannel& c) : ch(c) {}
  ~halfPipeTurn() {
    {
      std::lock_guard l(ch.mu);
      ch.offered = false;
      ch.data = nullptr;
      ch.left = 0;
      ch.turn = false;
    }
    ch.writers.NotifyAll();
  }
  halfPipeTurn(const halfPipeTurn&) = delete;
  halfPipeTurn& operator=(const halfPipeTurn&) = delete;
  halfPipeChannel& ch;
};

class halfPipeAddr final : public Addr {
 public:
  std::string Network() const override { return "pipe"; }
  std::string String() const override { return "pipe"; }
};

}  // namespace

struct halfPipeConn::Shared {
  halfPipeChannel ch[2];  // ch[i]: written by end i
  // Indexed by the end that closes: end 0 sees the end of the stream once writeDone[1] is closed,
  // and its writes fail once readDone[1] is.
  EventPtr readDone[2] = {std::make_shared<Event>(), std::make_shared<Event>()};
  EventPtr writeDone[2] = {std::make_shared<Event>(), std::make_shared<Event>()};
};

halfPipeConn::halfPipeConn(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}

halfPipeConn::~halfPipeConn() { Close(); }

std::pair<halfPipePtr, halfPipePtr> newHalfPipe() {
  auto s = std::make_shared<halfPipeConn::Shared>();
  return {std::make_shared<halfPipeConn>(s, 0), std::make_shared<halfPipeConn>(s, 1)};
}

Error halfPipeConn::CloseWrite() {
  shared_->writeDone[side_]->Close();
  return Error();
}

Error halfPipeConn::CloseRead() {
  shared_->readDone[side_]->Close();
  return Error();
}

Error halfPipeConn::Close() {
  CloseRead();
  CloseWrite();
  return Error();
}

AddrPtr halfPipeConn::LocalAddr() const { return std::make_shared<halfPipeAddr>(); }
AddrPtr halfPipeConn::RemoteAddr() const { return std::make_shared<halfPipeAddr>(); }

Error halfPipeConn::SetDeadline(TimePoint t) {
  readDeadline.Set(t);
  writeDeadline.Set(t);
  return Error();
}

Error halfPipeConn::SetReadDeadline(TimePoint t) {
  readDeadline.Set(t);
  return Error();
}

Error halfPipeConn::SetWriteDeadline(TimePoint t) {
  writeDeadline.Set(t);
  return Error();
}

bool halfPipeConn::ReadUnderWay() const { return !shared_->ch[1 - side_].readers.Empty(); }

bool halfPipeConn::WriteUnderWay() const {
  auto& ch = shared_->ch[side_];
  std::lock_guard l(ch.mu);
  return ch.turn;
}

awaitable<Result<size_t>> halfPipeConn::Read(std::span<uint8_t> b) {
  auto sh = shared_;
  const EventPtr local = sh->readDone[side_];
  const EventPtr remote = sh->writeDone[1 - side_];
  halfPipeChannel& ch = sh->ch[1 - side_];

  if (local->Closed()) co_return ErrClosedPipe();
  if (remote->Closed()) co_return ErrEof();
  if (readDeadline.Wait()->Closed()) co_return ErrTimeout();

  auto w = Wakeup::New();
  WaiterGuard lg(ch.readers, w);
  Subscription subLocal(local, w), subRemote(remote, w), subDeadline;
  for (;;) {
    auto e = readDeadline.Wait();
    if (subDeadline.event() != e) subDeadline = Subscription(e, w);
    {
      std::unique_lock l(ch.mu);
      if (ch.offered) {
        // A read may take part of a write: with 10 bytes offered and room for 4, reads return 4, 4
        // and 2, and only the last one drains the offer.
        size_t n = std::min(b.size(), ch.left);
        // Copied under mu because a writer that stops must take mu to withdraw its offer, so its
        // buffer cannot go away in mid-copy.
        if (n) std::memcpy(b.data(), ch.data, n);
        ch.data += n;
        ch.left -= n;
        const bool drained = ch.left == 0;
        if (drained) {
          ch.offered = false;
          ch.data = nullptr;
        }
        l.unlock();
        // The writer waits for the whole of its write to be taken: waking
        // it for each piece of a large one only costs a hop to its thread.
        if (drained) ch.writers.NotifyAll();
        co_return n;
      }
    }
    if (local->Closed()) co_return ErrClosedPipe();
    if (remote->Closed()) co_return ErrEof();
    if (e->Closed()) co_return ErrTimeout();
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return ErrCanceled();
    co_await w->Wait();
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return ErrCanceled();
  }
}

awaitable<Result<size_t>> halfPipeConn::Write(std::span<const uint8_t> b) {
  auto sh = shared_;
  const EventPtr local = sh->writeDone[side_];
  const EventPtr remote = sh->readDone[1 - side_];
  halfPipeChannel& ch = sh->ch[side_];

  if (local->Closed() || remote->Closed()) co_return ErrClosedPipe();
  if (writeDeadline.Wait()->Closed()) co_return ErrTimeout();

  auto w = Wakeup::New();
  WaiterGuard lg(ch.writers, w);
  Subscription subLocal(local, w), subRemote(remote, w), subDeadline;
  for (;;) {
    auto e = writeDeadline.Wait();
    if (subDeadline.event() != e) subDeadline = Subscription(e, w);
    {
      std::lock_guard l(ch.mu);
      // One write holds the channel until its bytes are taken or it stops. Others wait here
      // without having offered anything, so an error from this loop means no byte was taken.
      if (!ch.turn) {
        ch.turn = true;
        ch.data = b.data();
        ch.left = b.size();
        ch.offered = true;
        break;
      }
    }
    if (local->Closed() || remote->Closed()) co_return ErrClosedPipe();
    if (e->Closed()) co_return ErrTimeout();
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return ErrCanceled();
    co_await w->Wait();
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return ErrCanceled();
  }
  halfPipeTurn turn(ch);
  ch.readers.NotifyAll();

  for (;;) {
    auto e = writeDeadline.Wait();
    if (subDeadline.event() != e) subDeadline = Subscription(e, w);
    {
      std::lock_guard l(ch.mu);
      // Checked before the closes, so a write whose last byte was taken reports success even when
      // the other end closed right after.
      if (!ch.offered) co_return b.size();
    }
    Error err;
    if (local->Closed() || remote->Closed()) err = ErrClosedPipe();
    else if (e->Closed()) err = ErrTimeout();
    else if (Cancelled(co_await asio::this_coro::cancellation_state)) err = ErrCanceled();
    // Bytes taken before the stop are the reader's; the error alone is returned.
    if (err) co_return err;
    // No cancellation check follows the wait: the loop looks at the offer again first and lets a
    // drained write succeed.
    co_await w->Wait();
  }
}

}  // namespace krav::transport::sudoku::tunnel
