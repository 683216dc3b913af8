#include "net/deadline/pipe.hpp"

#include "common/buf/buffer.hpp"
#include "net/deadline/wait_guards.hpp"

#include <algorithm>
#include <cstring>

namespace krav::net::deadline {

namespace {

constexpr size_t kStreamBufferSize = 32768;

// The bytes one end offers to the other: the rest of the current write.
// Readers take from the front under mu; the writer only waits until nothing
// is left, so every byte taken is accounted for at the moment it is taken.
struct Channel {
  std::mutex mu;
  const uint8_t* data = nullptr;
  size_t left = 0;
  bool offered = false;
  bool wrMu = false;  // a write holds the turn, so its bytes stay together
  WaiterList readers;
  WaiterList writers;
};

Error opError(const char* op, const Error& cause) {
  if (cause == ErrEof() || cause == ErrClosedPipe()) return cause;
  return wrapf(cause, "{} pipe: {}", op, cause);
}

// Ends a write's turn on every way out: its offer is withdrawn, so no
// reader ever sees bytes of a write that has returned (or whose frame is
// gone), and the next writer of the end is woken.
struct TurnGuard {
  explicit TurnGuard(Channel& c) : ch(c) {}
  Channel& ch;
  ~TurnGuard() {
    {
      std::lock_guard l(ch.mu);
      ch.offered = false;
      ch.data = nullptr;
      ch.left = 0;
      ch.wrMu = false;
    }
    ch.writers.NotifyAll();
  }
};

}  // namespace

const Error& ErrClosedPipe() {
  static const Error& e = *new Error(Error::New("io: read/write on closed pipe", ErrorKind::Closed));
  return e;
}

const Error& ErrShortBuffer() {
  static const Error& e = *new Error(Error::New("short buffer"));
  return e;
}

struct pipe::Shared {
  Channel ch[2];  // ch[i]: written by end i, read by the other end
  EventPtr done[2] = {std::make_shared<Event>(), std::make_shared<Event>()};
};

pipe::pipe(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}

pipe::~pipe() { Close(); }

std::pair<StreamConnPtr, StreamConnPtr> Pipe() {
  auto shared = std::make_shared<pipe::Shared>();
  return {std::make_shared<pipe>(shared, 0), std::make_shared<pipe>(shared, 1)};
}

bool pipe::eitherClosed() const { return shared_->done[0]->Closed() || shared_->done[1]->Closed(); }

Error pipe::Close() {
  shared_->done[side_]->Close();
  return Error();
}

AddrPtr pipe::LocalAddr() const { return std::make_shared<pipeAddr>(); }
AddrPtr pipe::RemoteAddr() const { return std::make_shared<pipeAddr>(); }

Error pipe::SetDeadline(TimePoint t) {
  if (eitherClosed()) return ErrClosedPipe();
  readDeadline.Set(t);
  writeDeadline.Set(t);
  return Error();
}

Error pipe::SetReadDeadline(TimePoint t) {
  if (eitherClosed()) return ErrClosedPipe();
  readDeadline.Set(t);
  return Error();
}

Error pipe::SetWriteDeadline(TimePoint t) {
  if (eitherClosed()) return ErrClosedPipe();
  writeDeadline.Set(t);
  return Error();
}

bool pipe::InitializeReadWaiter(ReadWaitOptions options) {
  std::lock_guard l(optMu_);
  readWaitOptions = options;
  return false;
}

awaitable<Result<size_t>> pipe::read(std::span<uint8_t> b, buf::Buffer* out) {
  auto sh = shared_;
  const EventPtr local = sh->done[side_];
  const EventPtr remote = sh->done[1 - side_];
  Channel& ch = sh->ch[1 - side_];

  if (local->Closed()) co_return ErrClosedPipe();
  if (remote->Closed()) co_return ErrEof();
  if (readDeadline.Wait()->Closed()) co_return ErrTimeout();

  ReadWaitOptions opts;
  if (out) {
    std::lock_guard l(optMu_);
    opts = readWaitOptions;
  }

  auto w = Wakeup::New();
  WaiterGuard lg(ch.readers, w);
  Subscription subLocal(local, w), subRemote(remote, w), subDeadline;
  for (;;) {
    auto e = readDeadline.Wait();
    if (subDeadline.event() != e) subDeadline = Subscription(e, w);
    {
      std::unique_lock l(ch.mu);
      if (ch.offered) {
        size_t n;
        if (out) {
          const size_t cap = opts.MTU ? opts.MTU + opts.FrontHeadroom + opts.RearHeadroom : kStreamBufferSize;
          const size_t reserved = opts.FrontHeadroom + opts.RearHeadroom;
          const size_t room = cap > reserved ? cap - reserved : 0;
          // Nothing taken, so the writer still offers its bytes to others.
          if (room == 0 && ch.left > 0) co_return ErrShortBuffer();
          auto fresh = buf::Buffer::NewSize(cap);
          if (room) fresh.Reserve(opts.FrontHeadroom);
          n = std::min(room, ch.left);
          if (n) std::memcpy(fresh.Extend(n).data(), ch.data, n);
          *out = std::move(fresh);
        } else {
          n = std::min(b.size(), ch.left);
          if (n) std::memcpy(b.data(), ch.data, n);
        }
        ch.data += n;
        ch.left -= n;
        if (ch.left == 0) {
          ch.offered = false;
          ch.data = nullptr;
        }
        l.unlock();
        ch.writers.NotifyAll();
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

awaitable<Result<size_t>> pipe::Read(std::span<uint8_t> b) {
  auto r = co_await read(b, nullptr);
  if (!r.ok()) co_return opError("read", r.error());
  co_return r;
}

awaitable<Result<buf::Buffer>> pipe::WaitReadBuffer() {
  buf::Buffer b;
  auto r = co_await read({}, &b);
  if (!r.ok()) co_return opError("read", r.error());
  co_return std::move(b);
}

awaitable<Result<size_t>> pipe::Write(std::span<const uint8_t> b) {
  auto sh = shared_;
  const EventPtr local = sh->done[side_];
  const EventPtr remote = sh->done[1 - side_];
  Channel& ch = sh->ch[side_];

  if (local->Closed() || remote->Closed()) co_return ErrClosedPipe();
  if (writeDeadline.Wait()->Closed()) co_return opError("write", ErrTimeout());

  auto w = Wakeup::New();
  WaiterGuard lg(ch.writers, w);
  Subscription subLocal(local, w), subRemote(remote, w), subDeadline;

  // Wait for the turn of this write; a close or the deadline ends the wait.
  for (;;) {
    auto e = writeDeadline.Wait();
    if (subDeadline.event() != e) subDeadline = Subscription(e, w);
    {
      std::lock_guard l(ch.mu);
      if (!ch.wrMu) {
        ch.wrMu = true;
        ch.data = b.data();
        ch.left = b.size();
        ch.offered = true;
        break;
      }
    }
    if (local->Closed() || remote->Closed()) co_return ErrClosedPipe();
    if (e->Closed()) co_return opError("write", ErrTimeout());
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return opError("write", ErrCanceled());
    co_await w->Wait();
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return opError("write", ErrCanceled());
  }
  TurnGuard turn(ch);
  ch.readers.NotifyAll();

  for (;;) {
    auto e = writeDeadline.Wait();
    if (subDeadline.event() != e) subDeadline = Subscription(e, w);
    {
      std::lock_guard l(ch.mu);
      if (!ch.offered) co_return b.size();
    }
    if (local->Closed() || remote->Closed()) co_return ErrClosedPipe();
    if (e->Closed()) co_return opError("write", ErrTimeout());
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return opError("write", ErrCanceled());
    co_await w->Wait();
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return opError("write", ErrCanceled());
  }
}

}  // namespace krav::net::deadline
