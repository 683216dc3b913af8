#include "transport/anytls/pipe.hpp"

#include "common/alarm.hpp"
#include "net/deadline/pipe.hpp"

#include <algorithm>
#include <cstring>

namespace krav::transport::anytls {

using net::deadline::ErrClosedPipe;

RecvPipe::~RecvPipe() { runtime::CancelAlarm(alarm_); }

bool RecvPipe::deadlinePassed() const {
  return deadlineFired_ || (deadline_ != TimePoint{} && Clock::now() >= deadline_);
}

// Counts the reads in progress and withdraws a read's buffer on every way
// out of its wait. The last read to leave while a header is still pending
// (see takeNextHeader) has it given back to the writer unless a read comes
// back first: checked on the reader's executor, after whatever the caller
// does at once with the bytes (a relay's next read).
struct RecvPipe::RoomGuard {
  RoomGuard(RecvPipe& p, const void* me, Executor e) : pipe(p), owner(me), ex(std::move(e)) {
    std::lock_guard l(pipe.mu_);
    ++pipe.readersIn_;
  }
  ~RoomGuard() {
    uint64_t gen = 0;
    {
      std::lock_guard l(pipe.mu_);
      if (pipe.roomOwner_ == owner) {
        pipe.room_ = {};
        pipe.roomOwner_ = nullptr;
        pipe.given_ = 0;
      }
      if (--pipe.readersIn_ == 0 && pipe.headPending_) gen = pipe.headGen_;
    }
    if (gen)
      asio::post(ex, [weak = pipe.weak_from_this(), gen] {
        if (auto p = weak.lock()) p->giveBackHeader(gen);
      });
  }
  RoomGuard(const RoomGuard&) = delete;
  RoomGuard& operator=(const RoomGuard&) = delete;
  RecvPipe& pipe;
  const void* owner;
  Executor ex;
};

void RecvPipe::giveBackHeader(uint64_t gen) {
  {
    std::lock_guard l(mu_);
    if (!headPending_ || headGen_ != gen || readersIn_ > 0) return;
    headPending_ = false;
  }
  writer_->Notify();
}

bool RecvPipe::continueWithHeader() {
  FrameHeader h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(head_.b));
  if (h.Cmd != cmdPSH || h.StreamID != srcSid_ || DataLength(h) == 0) return false;
  // More of this stream: no hand-over to the writer and back.
  head_.n = 0;
  srcLeft_ = DataLength(h);
  return true;
}

awaitable<Result<size_t>> RecvPipe::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  const void* me = &b;  // tells this read from others waiting beside it
  Executor ex = co_await asio::this_coro::executor;
  RoomGuard guard(*this, me, ex);
  for (;;) {
    {
      std::unique_lock l(mu_);
      readWaiting_ = false;
      if (roomOwner_ == me) {
        // Copied in by a writer while this read waited.
        size_t n = std::exchange(given_, 0);
        room_ = {};
        roomOwner_ = nullptr;
        if (n) co_return n;
      }
      if (closed_) {
        if (closeErr_) co_return closeErr_;
        co_return ErrClosedPipe();
      }
      // The source failed: kept until the next frame (the session ends).
      if (srcErr_) co_return srcErr_;
      if ((srcLeft_ > 0 || headPending_) && !receiving_) {
        if (b.empty()) co_return size_t{0};
        if (srcLeft_ == 0) {
          // The rest of the next header, as the previous read left it.
          auto r = src_->ReadReceived(std::span<uint8_t>(head_.b).subspan(head_.n));
          if (!r.ok()) {
            srcErr_ = r.error();
            headPending_ = false;
            l.unlock();
            writer_->Notify();
            co_return r.error();
          }
          head_.n += *r;
          if (head_.n == kHeaderSize) {
            headPending_ = false;
            if (continueWithHeader()) continue;
            // Another stream's or another command: the writer's.
            l.unlock();
            writer_->Notify();
            continue;
          }
        } else {
          size_t want = std::min(b.size(), srcLeft_);
          auto r = src_->ReadReceived(b.first(want));
          if (!r.ok()) {
            srcErr_ = r.error();
            l.unlock();
            writer_->Notify();
            co_return r.error();
          }
          if (*r > 0) {
            srcLeft_ -= *r;
            if (srcLeft_ == 0) takeNextHeader();
            bool taken = srcLeft_ == 0 && !headPending_;
            l.unlock();
            if (taken) writer_->Notify();
            co_return *r;
          }
        }
        if (deadlinePassed()) co_return ErrTimeout();
        // Nothing has arrived: this read waits for it itself, as a read of
        // the connection would, with the stream's deadline on the wait.
        receiving_ = true;
        readerReceiving_ = true;
        Source* src = src_;
        TimePoint dl = deadline_;
        if (dl != TimePoint{}) (void)src->SetReadDeadline(dl);
        l.unlock();
        Status st = co_await src->Receive();
        l.lock();
        receiving_ = false;
        readerReceiving_ = false;
        if (dl != TimePoint{} || srcDeadlineSet_) {
          (void)src->SetReadDeadline(TimePoint{});
          srcDeadlineSet_ = false;
        }
        bool passed = deadlinePassed();
        // A time-out is this read's deadline (or one moved on meanwhile).
        if (!st.ok() && !st.error().Timeout()) srcErr_ = st.error();
        // The writer may wait to drop the rest, or learn the failure; a
        // read parked beside this one tries again.
        if (closed_ || srcErr_) writer_->Notify();
        if (readWaiting_) reader_->Notify();
        if (srcErr_) co_return srcErr_;
        if (!st.ok() && passed) co_return ErrTimeout();
        continue;
      }
      if (left_ > 0) {
        size_t n = std::min(b.size(), left_);
        if (n) std::memcpy(b.data(), data_, n);
        data_ += n;
        left_ -= n;
        bool taken = left_ == 0;
        l.unlock();
        if (taken) writer_->Notify();
        co_return n;
      }
      if (deadlinePassed()) co_return ErrTimeout();
      readWaiting_ = true;
      if (!b.empty() && roomOwner_ == nullptr) {
        room_ = b;
        roomOwner_ = me;
      }
    }
    if (net::deadline::Cancelled(co_await asio::this_coro::cancellation_state)) {
      std::lock_guard l(mu_);
      readWaiting_ = false;
      if (roomOwner_ == me) {
        size_t n = std::exchange(given_, 0);
        room_ = {};
        roomOwner_ = nullptr;
        if (n) co_return n;
      }
      co_return ErrCanceled();
    }
    co_await reader_->Wait();
  }
}

awaitable<Status> RecvPipe::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  if (b.empty()) co_return Status();
  {
    std::lock_guard l(mu_);
    if (closed_) co_return ErrClosedPipe();
    if (!room_.empty()) {
      // A waiting reader's buffer: filled here, under the lock it needs to
      // leave its wait, so the write is done without waiting for it.
      size_t n = std::min(room_.size(), b.size());
      std::memcpy(room_.data(), b.data(), n);
      given_ = n;
      room_ = {};  // the owner collects given_
      b = b.subspan(n);
    }
    data_ = b.data();
    left_ = b.size();
  }
  reader_->Notify();
  if (b.empty()) co_return Status();
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (left_ == 0) {
        data_ = nullptr;
        co_return Status();
      }
      if (closed_) {
        data_ = nullptr;
        left_ = 0;
        co_return ErrClosedPipe();
      }
    }
    co_await writer_->Wait();
  }
}

void RecvPipe::takeNextHeader() {
  head_.n = 0;
  auto r = src_->ReadReceived(std::span<uint8_t>(head_.b));
  if (!r.ok()) {
    srcErr_ = r.error();
    return;
  }
  head_.n = *r;
  if (head_.n < kHeaderSize) {
    // Not (all) there yet: the stream's next read waits for the rest itself,
    // as it would for data, instead of waking the writer to read it and
    // then being woken by it (two hand-overs a frame).
    headPending_ = true;
    ++headGen_;
    return;
  }
  (void)continueWithHeader();
}

bool RecvPipe::fillRoomFromSource() {
  if (room_.empty() || srcLeft_ == 0 || srcErr_ || receiving_) return false;
  size_t want = std::min(room_.size(), srcLeft_);
  auto r = src_->ReadReceived(room_.first(want));
  if (!r.ok()) {
    srcErr_ = r.error();
    return true;  // the reader learns it
  }
  // Short: nothing more has arrived, the writer waits for it at once.
  if (*r < want) needInput_ = true;
  if (*r == 0) return false;
  given_ = *r;
  room_ = {};  // the owner collects given_
  srcLeft_ -= *r;
  return true;
}

awaitable<Result<size_t>> RecvPipe::WriteFrom(Source& src, size_t n, uint32_t sid, HeadCarry& carry) {
  auto self = shared_from_this();
  carry.n = 0;
  if (n == 0) co_return size_t{0};
  bool wake = false;
  {
    std::lock_guard l(mu_);
    if (closed_) co_return n;
    src_ = &src;
    srcSid_ = sid;
    head_.n = 0;
    srcLeft_ = n;
    headPending_ = false;
    needInput_ = false;
    srcErr_ = Error();
    // A read parked without a buffer of its own (beside another) takes
    // the data itself.
    wake = readWaiting_ && room_.empty();
    wake = fillRoomFromSource() || wake;
  }
  if (wake) reader_->Notify();
  // src is the caller's: no reader may reach it once this write is over,
  // however it ends.
  struct SourceGuard {
    RecvPipe& p;
    HeadCarry& carry;
    ~SourceGuard() {
      std::lock_guard l(p.mu_);
      carry = p.head_;
      p.head_.n = 0;
      p.headPending_ = false;
      p.src_ = nullptr;
      p.srcLeft_ = 0;
      p.needInput_ = false;
    }
  } guard{*this, carry};
  for (;;) {
    bool receive = false;
    {
      std::lock_guard l(mu_);
      if (srcErr_) co_return srcErr_;
      if (srcLeft_ == 0 && !headPending_) co_return size_t{0};
      // A reader inside the source comes back before the rest is dropped.
      if (closed_ && !receiving_) co_return srcLeft_;
      receive = needInput_ && !receiving_ && !closed_;
      if (receive) {
        needInput_ = false;
        receiving_ = true;
      }
    }
    if (!receive) {
      co_await writer_->Wait();
      continue;
    }
    Status st = co_await src.Receive();
    {
      std::lock_guard l(mu_);
      receiving_ = false;
      if (!st.ok()) srcErr_ = st.error();
      wake = !st.ok() || fillRoomFromSource() || (readWaiting_ && room_.empty());
    }
    if (wake) reader_->Notify();
  }
}

void RecvPipe::Close(Error err) {
  uint64_t alarm = 0;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    closeErr_ = std::move(err);
    alarm = std::exchange(alarm_, 0);
  }
  runtime::CancelAlarm(alarm);
  reader_->Notify();
  writer_->Notify();
}

bool RecvPipe::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

bool RecvPipe::ReadWaiting() const {
  std::lock_guard l(mu_);
  return readWaiting_;
}

Error RecvPipe::SetReadDeadline(TimePoint t) {
  uint64_t old = 0;
  bool fireNow = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return ErrClosedPipe();
    old = std::exchange(alarm_, 0);
    deadline_ = t;
    deadlineFired_ = false;
    if (readerReceiving_) {
      (void)src_->SetReadDeadline(t);
      srcDeadlineSet_ = true;
    }
    if (t != TimePoint{}) {
      if (t <= Clock::now()) {
        deadlineFired_ = fireNow = true;
      } else {
        std::weak_ptr<RecvPipe> weak = weak_from_this();
        alarm_ = runtime::SetAlarm(t, [weak, t] {
          auto self = weak.lock();
          if (!self) return;
          {
            std::lock_guard l(self->mu_);
            if (self->deadline_ != t) return;
            self->deadlineFired_ = true;
          }
          self->reader_->Notify();
        });
      }
    }
  }
  runtime::CancelAlarm(old);
  if (fireNow) reader_->Notify();
  return Error();
}

}  // namespace krav::transport::anytls
