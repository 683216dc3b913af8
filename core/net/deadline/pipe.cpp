#include "net/deadline/pipe.hpp"

#include "common/buf/buffer.hpp"
#include "net/deadline/wait_guards.hpp"
#include "net/socket/socket_core.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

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
  // A reader in WriteTo: writers write up to sinkLeft bytes into sink
  // themselves instead of offering them.
  StreamConnPtr sink;
  int64_t sinkLeft = 0;
  bool sinkBusy = false;  // a writer is writing into sink
  bool sinkLeaving = false;  // the reader waits for sinkBusy to end, to leave
  Error sinkErr;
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
  std::atomic<bool> aborted[2] = {false, false};  // set before done[i] closes
  std::mutex hookMu;
  std::function<void()> onPeerAbort[2];  // [i]: for end i, run when the other aborts
};

pipe::pipe(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}

pipe::~pipe() { Close(); }

std::pair<StreamConnPtr, StreamConnPtr> Pipe() {
  auto shared = std::make_shared<pipe::Shared>();
  return {std::make_shared<pipe>(shared, 0), std::make_shared<pipe>(shared, 1)};
}

bool pipe::ReadUnderWay() const { return !shared_->ch[1 - side_].readers.Empty(); }

bool pipe::WriteUnderWay() const {
  Channel& ch = shared_->ch[side_];
  std::lock_guard l(ch.mu);
  return ch.wrMu;
}

bool pipe::eitherClosed() const { return shared_->done[0]->Closed() || shared_->done[1]->Closed(); }

Error pipe::Close() {
  shared_->done[side_]->Close();
  return Error();
}

Error pipe::Abort() {
  if (!shared_->done[side_]->Closed()) shared_->aborted[side_].store(true);
  Close();
  std::function<void()> hook;
  {
    std::lock_guard l(shared_->hookMu);
    hook = std::exchange(shared_->onPeerAbort[1 - side_], nullptr);
  }
  if (hook) hook();
  return Error();
}

void pipe::OnPeerAbort(std::function<void()> f) {
  bool now = false;
  {
    std::lock_guard l(shared_->hookMu);
    now = remoteAborted();
    if (!now) shared_->onPeerAbort[side_] = std::move(f);
  }
  if (now && f) f();
}

bool pipe::remoteAborted() const { return shared_->aborted[1 - side_].load(); }

Error pipe::remoteEnd(const Error& orderly) const {
  return remoteAborted() ? socket::ErrConnectionReset() : orderly;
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
  if (remote->Closed()) co_return remoteEnd(ErrEof());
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
    if (remote->Closed()) co_return remoteEnd(ErrEof());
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

  if (local->Closed()) co_return ErrClosedPipe();
  if (remote->Closed()) co_return opError("write", remoteEnd(ErrClosedPipe()));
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
        break;
      }
    }
    if (local->Closed()) co_return ErrClosedPipe();
    if (remote->Closed()) co_return opError("write", remoteEnd(ErrClosedPipe()));
    if (e->Closed()) co_return opError("write", ErrTimeout());
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return opError("write", ErrCanceled());
    co_await w->Wait();
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return opError("write", ErrCanceled());
  }
  TurnGuard turn(ch);
  // A reader in WriteTo takes the bytes by having them written into its
  // destination here, on this task.
  size_t done = 0;
  while (done < b.size()) {
    if (local->Closed() || remote->Closed()) co_return ErrClosedPipe();
    StreamConnPtr sink;
    size_t n = 0;
    {
      std::lock_guard l(ch.mu);
      if (!ch.sink || ch.sinkLeft <= 0 || ch.sinkErr) break;
      if (!ch.sinkBusy) {
        n = static_cast<size_t>(std::min<int64_t>(ch.sinkLeft, static_cast<int64_t>(b.size() - done)));
        sink = ch.sink;
        ch.sinkBusy = true;
      }
    }
    if (!sink) {
      // The reader is writing bytes of an earlier write: the order stays.
      auto e = writeDeadline.Wait();
      if (subDeadline.event() != e) subDeadline = Subscription(e, w);
      if (e->Closed()) co_return opError("write", ErrTimeout());
      if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return opError("write", ErrCanceled());
      co_await w->Wait();
      continue;
    }
    auto r = co_await sink->Write(b.subspan(done, n));
    bool wake;
    {
      std::lock_guard l(ch.mu);
      ch.sinkBusy = false;
      if (r.ok()) ch.sinkLeft -= static_cast<int64_t>(n);
      else ch.sinkErr = r.error();
      // The reader sleeps while its sink is fed: woken only when it ends.
      wake = ch.sinkLeft <= 0 || ch.sinkErr || ch.sinkLeaving;
    }
    if (wake) ch.readers.NotifyAll();
    if (!r.ok()) co_return ErrClosedPipe();
    done += n;
  }
  if (done > 0 && done == b.size()) co_return b.size();
  {
    std::lock_guard l(ch.mu);
    ch.data = b.data() + done;
    ch.left = b.size() - done;
    ch.offered = true;
  }
  ch.readers.NotifyAll();

  for (;;) {
    auto e = writeDeadline.Wait();
    if (subDeadline.event() != e) subDeadline = Subscription(e, w);
    {
      std::lock_guard l(ch.mu);
      if (!ch.offered) co_return b.size();
    }
    if (local->Closed()) co_return ErrClosedPipe();
    if (remote->Closed()) co_return opError("write", remoteEnd(ErrClosedPipe()));
    if (e->Closed()) co_return opError("write", ErrTimeout());
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return opError("write", ErrCanceled());
    co_await w->Wait();
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return opError("write", ErrCanceled());
  }
}

awaitable<Result<int64_t>> pipe::WriteTo(StreamConnPtr dst, int64_t limit) {
  auto sh = shared_;
  const EventPtr local = sh->done[side_];
  const EventPtr remote = sh->done[1 - side_];
  Channel& ch = sh->ch[1 - side_];
  if (limit <= 0) co_return int64_t{0};
  if (local->Closed()) co_return ErrClosedPipe();
  if (remoteAborted()) co_return opError("read", socket::ErrConnectionReset());
  if (remote->Closed()) co_return int64_t{0};
  if (readDeadline.Wait()->Closed()) co_return opError("read", ErrTimeout());

  auto w = Wakeup::New();
  WaiterGuard lg(ch.readers, w);
  Subscription subLocal(local, w), subRemote(remote, w), subDeadline;
  {
    std::lock_guard l(ch.mu);
    ch.sink = dst;
    ch.sinkLeft = limit;
    ch.sinkErr = Error();
  }
  // Withdraws the sink on every way out; the loop below leaves only when no
  // writer is inside it.
  struct SinkGuard {
    Channel& ch;
    ~SinkGuard() {
      {
        std::lock_guard l(ch.mu);
        ch.sink = nullptr;
        ch.sinkLeft = 0;
        ch.sinkLeaving = false;
      }
      ch.writers.NotifyAll();
    }
  } sinkGuard{ch};
  std::vector<uint8_t> chunk;
  Error stop;  // why the loop ended early; empty at the end of the stream
  for (;;) {
    auto e = readDeadline.Wait();
    if (subDeadline.event() != e) subDeadline = Subscription(e, w);
    size_t taken = 0;
    // A reset does not wait for the write under way: its writer holds its
    // own reference to the destination, and the caller cuts that off.
    if (remote->Closed() && remoteAborted()) co_return opError("read", socket::ErrConnectionReset());
    {
      std::lock_guard l(ch.mu);
      ch.sinkLeaving = ch.sinkBusy && (local->Closed() || remote->Closed() || e->Closed());
      if (!ch.sinkBusy) {
        if (ch.sinkErr) co_return ch.sinkErr;
        if (ch.sinkLeft <= 0) co_return limit;
        if (ch.offered) {
          // A write offered before the sink was seen: taken as a read does.
          taken = static_cast<size_t>(std::min<int64_t>(ch.sinkLeft, static_cast<int64_t>(ch.left)));
          chunk.assign(ch.data, ch.data + taken);
          ch.data += taken;
          ch.left -= taken;
          if (ch.left == 0) {
            ch.offered = false;
            ch.data = nullptr;
          }
          ch.sinkBusy = true;  // this reader writes now
        } else if (local->Closed()) {
          stop = ErrClosedPipe();
        } else if (remote->Closed()) {
          co_return limit - ch.sinkLeft;
        } else if (e->Closed()) {
          stop = opError("read", ErrTimeout());
        }
      }
    }
    if (stop) co_return stop;
    if (taken > 0) {
      ch.writers.NotifyAll();
      auto r = co_await dst->Write(chunk);
      {
        std::lock_guard l(ch.mu);
        ch.sinkBusy = false;
        if (r.ok()) ch.sinkLeft -= static_cast<int64_t>(taken);
      }
      ch.writers.NotifyAll();
      if (!r.ok()) co_return r.error();
      continue;
    }
    // A cancelled task leaves at once: a writer inside the sink holds its
    // own reference to the destination.
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return ErrCanceled();
    co_await w->Wait();
  }
}

}  // namespace krav::net::deadline
