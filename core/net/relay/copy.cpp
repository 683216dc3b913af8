#include "net/relay/copy.hpp"

#include "common/buf/buffer.hpp"
#include "net/conn/layers.hpp"
#include "net/deadline/pipe.hpp"
#include "net/socket/tcp_conn.hpp"

#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace krav::net {

namespace {

using socket::Dir;
using socket::TcpConn;
using CountFunc = StreamConn::CountFunc;

// The kernel pipe between two spliced sockets: larger than the default
// 64 KiB so that one round trip through it moves more per wake-up.
constexpr int kSplicePipeSize = 1 << 18;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Empty kernel pipes for the next splice. A copy holds a pipe only while
// bytes are in it and gives it back before it waits for its source, so an
// idle relayed connection costs its two sockets and no pipe.
constexpr size_t kPipePoolSize = 64;

class PipePool {
 public:
  static PipePool& Get() {
    static PipePool& pool = *new PipePool();
    return pool;
  }

  // An empty pipe, or {-1, -1} when none can be made.
  std::pair<int, int> Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto fds = free_.back();
        free_.pop_back();
        return fds;
      }
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {-1, -1};
    (void)::fcntl(fds[1], F_SETPIPE_SZ, kSplicePipeSize);  // the default size also works
    return {fds[0], fds[1]};
  }

  // fds must be empty.
  void Give(std::pair<int, int> fds) {
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kPipePoolSize) {
        free_.push_back(fds);
        return;
      }
    }
    ::close(fds.first);
    ::close(fds.second);
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int, int>> free_;
};

// The kernel pipe of one splicing copy, taken on demand. An empty pipe goes
// back to the pool; one that may still hold bytes is closed.
class KernelPipe {
 public:
  KernelPipe() = default;
  ~KernelPipe() {
    if (!held()) return;
    if (empty_) {
      PipePool::Get().Give(fds_);
    } else {
      ::close(fds_.first);
      ::close(fds_.second);
    }
  }
  KernelPipe(const KernelPipe&) = delete;
  KernelPipe& operator=(const KernelPipe&) = delete;

  bool held() const { return fds_.first >= 0; }
  // Takes a pipe when none is held; false when none can be made.
  bool Take() {
    if (!held()) {
      fds_ = PipePool::Get().Take();
      empty_ = true;
    }
    return held();
  }
  void Release() {
    if (!held() || !empty_) return;
    PipePool::Get().Give(std::exchange(fds_, {-1, -1}));
  }
  void Filled() { empty_ = false; }
  void Emptied() { empty_ = true; }
  int out() const { return fds_.first; }
  int in() const { return fds_.second; }

 private:
  std::pair<int, int> fds_{-1, -1};
  bool empty_ = true;
};

bool SpliceUnsupported(int err) { return err == EINVAL || err == ENOSYS; }

// splice(2) into a socket whose peer is gone fails with EPIPE: it takes no
// MSG_NOSIGNAL, but the runtime ignores SIGPIPE for the whole process when it
// starts (runtime::Start), so the call costs no signal-mask changes.
ssize_t SpliceToSocket(int pipeOut, int fd, size_t len, int& err) {
  ssize_t n = ::splice(pipeOut, nullptr, fd, nullptr, len, kSpliceFlags);
  err = n < 0 ? errno : 0;
  return n;
}

class Copier {
 public:
  Copier(StreamConnPtr source, StreamConnPtr destination)
      : origin_(source), target_(destination), src_(std::move(source)), dst_(std::move(destination)) {}

  Copier(Copier&&) = default;

  // The copier lives in this frame: a held relay keeps no other for it.
  static awaitable<CopyResult> Run(Copier c) {
    Error err = co_await c.Body();
    if (err && c.written_ == 0) err = co_await c.ReportHandshakeFailure(std::move(err));
    co_return CopyResult{c.written_, std::move(err), c.path_};
  }

 private:
  awaitable<Error> Body() {
    if (Error e = co_await Unwrap()) co_return e;
    for (int round = 0; round < kMaxReplaceableRounds &&
                        (src_->ReaderPossiblyReplaceable() || dst_->WriterPossiblyReplaceable());
         ++round) {
      if (Error e = co_await MoveOne()) co_return e;
      if (ended_) co_return Error();
      if (Error e = co_await Unwrap()) co_return e;
    }
    auto* from = dynamic_cast<TcpConn*>(src_.get());
    auto* to = dynamic_cast<TcpConn*>(dst_.get());
    if (from && to) {
      bool unavailable = false;
      Error e = co_await Splice(*from, *to, unavailable);
      if (e || !unavailable) co_return e;
    }
    // A socket takes a quarter MiB in one send for far less than eight
    // sends of 32 KiB (pooled buffers stop at 64 KiB, and a 64 KiB write
    // goes as a full segment and a tiny one on loopback).
    const bool bulk = to && !from && front_ == 0 && rear_ == 0 && !waiter_;
    while (!ended_) {
      if (bulk && full_) {
        if (Error e = co_await MoveBulk()) co_return e;
      } else if (Error e = co_await MoveOne()) {
        co_return e;
      }
    }
    co_return Error();
  }

  // Walks down both sides as far as their layers allow, handing over the
  // bytes each source layer still holds before going below it.
  awaitable<Error> Unwrap() {
    for (;;) {
      if (auto below = dst_->UnwrapWriter(writeCounters_)) {
        dst_ = std::move(below);
        continue;
      }
      if (dst_->WriterReplaceable())
        if (auto up = dst_->Upstream()) {
          dst_ = std::move(up);
          continue;
        }
      break;
    }
    for (;;) {
      if (auto below = src_->UnwrapReader(readCounters_)) {
        src_ = std::move(below);
        continue;
      }
      if (Error e = co_await HandOver()) co_return e;
      if (src_->ReaderReplaceable())
        if (auto up = src_->Upstream()) {
          src_ = std::move(up);
          continue;
        }
      break;
    }
    front_ = dst_->FrontHeadroom();
    rear_ = dst_->RearHeadroom();
    waiter_ = dynamic_cast<deadline::pipe*>(src_.get());
    // True would mean the waiter's buffers need a copy of their own.
    if (waiter_ && waiter_->InitializeReadWaiter({front_, rear_, 0})) waiter_ = nullptr;
    co_return Error();
  }

  awaitable<Error> HandOver() {
    for (;;) {
      buf::Buffer cached;
      if (!src_->ReadCached(cached)) co_return Error();
      if (cached.IsEmpty()) continue;
      Count(readCounters_, cached.Len());
      if (Error e = co_await Write(std::move(cached))) co_return e;
    }
  }

  // One read from the source and its write; sets ended_ at the source's end.
  awaitable<Error> MoveOne() {
    buf::Buffer b;
    Error err;
    full_ = false;
    if (waiter_) {
      auto r = co_await waiter_->WaitReadBuffer();
      if (r.ok()) b = std::move(*r); else err = r.error();
    } else {
      // The writer's header comes out of the buffer's size: header and
      // data fill kCopyBufferSize, which a TLS connection below sends as two
      // full records rather than two and a small third.
      const size_t room = kCopyBufferSize - std::min(front_, kCopyBufferSize / 2);
      b = buf::Buffer::NewSize(front_ + room + rear_);
      b.Reserve(front_);
      if (rear_ == 0) {
        Status s = co_await src_->ReadBuffer(b);
        err = s.error();
      } else {
        auto n = co_await src_->Read(b.FreeBytes().first(room));
        if (n.ok()) b.Extend(*n); else err = n.error();
      }
      full_ = b.Len() >= room;
    }
    if (err) {
      if (err == ErrEof()) {
        ended_ = true;
        co_return Error();
      }
      co_return err;
    }
    if (b.IsEmpty()) co_return Error();
    Count(readCounters_, b.Len());
    co_return co_await Write(std::move(b));
  }

  // One read into the bulk buffer and its write. A short read ends the
  // bulk: the buffer goes once written, so a copy that waits for its
  // source holds no more than a pooled buffer.
  awaitable<Error> MoveBulk() {
    if (!bulk_) bulk_ = std::make_unique_for_overwrite<uint8_t[]>(kBulkPieceSize);
    auto n = co_await src_->Read(std::span<uint8_t>(bulk_.get(), kBulkPieceSize));
    if (!n.ok()) {
      if (n.error() == ErrEof()) {
        ended_ = true;
        co_return Error();
      }
      co_return n.error();
    }
    if (*n == 0) {
      // Nothing read and no end: back to the pooled path, which waits its
      // own way, instead of asking again at once.
      full_ = false;
      bulk_.reset();
      co_return Error();
    }
    Count(readCounters_, *n);
    auto w = co_await dst_->Write(std::span<const uint8_t>(bulk_.get(), *n));
    if (!w.ok()) co_return w.error();
    written_ += static_cast<int64_t>(*n);
    Count(writeCounters_, *n);
    if (*n < kCopyBufferSize) {
      full_ = false;
      bulk_.reset();
    }
    co_return Error();
  }

  awaitable<Error> Write(buf::Buffer b) {
    const size_t n = b.Len();
    Status s = co_await dst_->WriteBuffer(std::move(b));
    if (!s.ok()) co_return s.error();
    written_ += static_cast<int64_t>(n);
    Count(writeCounters_, n);
    co_return Error();
  }

  // The kernel moves the bytes from socket to socket through a pipe, one
  // pipe-full at a time. unavailable: splice(2) cannot serve these sockets
  // and the buffer copy takes over (whatever had reached the kernel pipe
  // has been written out by then).
  awaitable<Error> Splice(TcpConn& from, TcpConn& to, bool& unavailable) {
    KernelPipe kp;
    if (!kp.Take()) {
      unavailable = true;
      co_return Error();
    }
    path_ = CopyPath::Splice;
    bool moved = false;
    for (;;) {
      if (!kp.Take()) {
        // No pipe to be had (descriptors exhausted): the pipe was empty, so
        // the buffer copy carries on from here.
        path_ = CopyPath::Buffer;
        unavailable = true;
        co_return Error();
      }
      ssize_t n = -1;
      int err = 0;
      if (Error e = from.TryNative(Dir::Read, [&](int fd) {
            n = ::splice(fd, nullptr, kp.in(), nullptr, kSplicePipeSize, kSpliceFlags);
            err = n < 0 ? errno : 0;
          }))
        co_return from.OpFailure("read", e);
      if (n == 0) {
        ended_ = true;
        co_return Error();
      }
      if (n < 0) {
        if (err == EINTR) continue;
        if (socket::WouldBlock(err)) {
          kp.Release();  // empty here: Drain wrote out all it held
          if (Error e = co_await from.WaitReady(Dir::Read)) co_return from.OpFailure("read", e);
          continue;
        }
        if (!moved && SpliceUnsupported(err)) {
          path_ = CopyPath::Buffer;
          unavailable = true;
          co_return Error();
        }
        co_return from.OpFailure("read", socket::SysError(err));
      }
      kp.Filled();
      Count(readCounters_, static_cast<size_t>(n));
      if (Error e = co_await Drain(kp, to, static_cast<size_t>(n), moved, unavailable)) co_return e;
      kp.Emptied();
      if (unavailable) co_return Error();
      moved = true;
    }
  }

  // Writes the left bytes held in the pipe to the destination socket.
  awaitable<Error> Drain(KernelPipe& kp, TcpConn& to, size_t left, bool moved, bool& unavailable) {
    while (left > 0) {
      ssize_t n = -1;
      int err = 0;
      if (Error e = to.TryNative(Dir::Write, [&](int fd) {
            n = SpliceToSocket(kp.out(), fd, left, err);
          }))
        co_return to.OpFailure("write", e);
      if (n > 0) {
        left -= static_cast<size_t>(n);
        written_ += n;
        Count(writeCounters_, static_cast<size_t>(n));
        moved = true;
        continue;
      }
      if (n == 0) co_return to.OpFailure("write", errorf("short write"));
      if (err == EINTR) continue;
      if (socket::WouldBlock(err)) {
        if (Error e = co_await to.WaitReady(Dir::Write)) co_return to.OpFailure("write", e);
        continue;
      }
      if (!moved && SpliceUnsupported(err)) {
        // The destination takes no splice: the bytes already in the pipe go
        // out through a buffer, the rest through the buffer copy.
        co_return co_await Unload(kp, left, unavailable);
      }
      co_return to.OpFailure("write", socket::SysError(err));
    }
    co_return Error();
  }

  awaitable<Error> Unload(KernelPipe& kp, size_t left, bool& unavailable) {
    auto b = buf::Buffer::NewSize(left);
    while (b.Len() < left) {
      ssize_t n = ::read(kp.out(), b.FreeBytes().data(), left - b.Len());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) co_return errorf("splice: pipe read: {}", n < 0 ? socket::SysError(errno) : ErrEof());
      b.Extend(static_cast<size_t>(n));
    }
    path_ = CopyPath::Buffer;
    unavailable = true;
    Status s = co_await dst_->WriteBuffer(std::move(b));
    if (!s.ok()) co_return s.error();
    written_ += static_cast<int64_t>(left);
    Count(writeCounters_, left);
    co_return Error();
  }

  awaitable<Error> ReportHandshakeFailure(Error err) {
    auto layer = HandshakeFailureLayer(origin_);
    if (!layer) co_return err;
    Status s = co_await layer->HandshakeFailure(err);
    if (s.ok()) co_return err;
    co_return Error::Join({err, s.error()});
  }

  static void Count(const std::vector<CountFunc>& counters, size_t n) {
    for (const auto& f : counters) f(static_cast<int64_t>(n));
  }

  // The connections as given: the handshake-failure search starts at the
  // source, and both keep the bypassed layers (and their counters) alive.
  StreamConnPtr origin_;
  StreamConnPtr target_;
  StreamConnPtr src_;
  StreamConnPtr dst_;
  std::vector<CountFunc> readCounters_;
  std::vector<CountFunc> writeCounters_;
  deadline::pipe* waiter_ = nullptr;  // src_ as a read waiter, when it is one
  size_t front_ = 0;
  size_t rear_ = 0;
  int64_t written_ = 0;
  bool ended_ = false;
  bool full_ = false;  // the last read filled what it was given
  std::unique_ptr<uint8_t[]> bulk_;  // MoveBulk's buffer, while reads come back full
  CopyPath path_ = CopyPath::Buffer;
};

}  // namespace

awaitable<CopyResult> Copy(StreamConnPtr source, StreamConnPtr destination) {
  return Copier::Run(Copier(std::move(source), std::move(destination)));
}

}  // namespace krav::net
