#include "transport/xhttp/upload_queue.hpp"

#include "net/deadline/pipe.hpp"

#include <algorithm>
#include <cstring>

namespace krav::transport::xhttp {

bool ByteBudget::Take(int64_t n) {
  int64_t held = Held.load();
  while (true) {
    if (held + n > Limit) return false;
    if (Held.compare_exchange_weak(held, held + n)) return true;
  }
}

const Error& ErrBudgetExceeded() {
  static const Error e = Error::New("xhttp: out-of-order upload bytes over the limit");
  return e;
}

UploadQueue::UploadQueue(uint64_t maxPackets, std::shared_ptr<ByteBudget> budget)
    : max_(maxPackets), budget_(std::move(budget)) {
  packets_.reserve(static_cast<size_t>(std::min<uint64_t>(maxPackets + 1, 1024)));
}

UploadQueue::~UploadQueue() {
  std::lock_guard lk(mu_);
  for (auto& [seq, payload] : packets_) ReleaseLocked(payload);
  packets_.clear();
}

void UploadQueue::ReleaseLocked(const std::string& payload) {
  if (budget_) budget_->Give(static_cast<int64_t>(payload.size()));
}

size_t UploadQueue::HeldPackets() const {
  std::lock_guard lk(mu_);
  return packets_.size();
}

awaitable<Status> UploadQueue::Push(Packet p) {
  while (true) {
    auto w = net::deadline::Wakeup::New();
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return net::deadline::ErrClosedPipe();
      if (reader_) co_return Error::New("uploadQueue.reader already exists");
      if (p.Reader) {
        reader_ = std::move(p.Reader);
        pushed_.NotifyAll();
        co_return Status{};
      }
      // A piece already read is a repeat: nothing to hold.
      if (p.Seq < next_) co_return Status{};
      if (packets_.size() <= max_) {
        auto it = packets_.find(p.Seq);
        const int64_t old = it == packets_.end() ? 0 : static_cast<int64_t>(it->second.size());
        const int64_t grow = static_cast<int64_t>(p.Payload.size()) - old;
        if (budget_ && grow > 0 && !budget_->Take(grow)) co_return ErrBudgetExceeded();
        if (budget_ && grow < 0) budget_->Give(-grow);
        packets_[p.Seq] = std::move(p.Payload);
        pushed_.NotifyAll();
        co_return Status{};
      }
      popped_.Add(w);
    }
    co_await w->Wait();
    {
      std::lock_guard lk(mu_);
      popped_.Remove(w);
    }
    if (net::deadline::Cancelled(co_await asio::this_coro::cancellation_state)) co_return ErrCanceled();
  }
}

awaitable<Result<size_t>> UploadQueue::Read(std::span<uint8_t> b) {
  while (true) {
    auto w = net::deadline::Wakeup::New();
    StreamConnPtr reader;
    {
      std::lock_guard lk(mu_);
      while (currentPos_ >= current_.size()) {
        if (auto it = packets_.find(next_); it != packets_.end()) {
          ReleaseLocked(it->second);
          current_ = std::move(it->second);
          currentPos_ = 0;
          packets_.erase(it);
          ++next_;
          popped_.NotifyAll();
          continue;
        }
        break;
      }
      if (currentPos_ < current_.size()) {
        size_t n = std::min(b.size(), current_.size() - currentPos_);
        std::memcpy(b.data(), current_.data() + currentPos_, n);
        currentPos_ += n;
        if (currentPos_ == current_.size()) {
          current_.clear();
          currentPos_ = 0;
        }
        co_return n;
      }
      if (reader_) {
        reader = reader_;
      } else if (closed_) {
        co_return ErrEof();
      } else if (packets_.size() > max_) {
        co_return Error::New("packet queue is too large");
      } else {
        pushed_.Add(w);
      }
    }
    if (reader) co_return co_await reader->Read(b);
    co_await w->Wait();
    {
      std::lock_guard lk(mu_);
      pushed_.Remove(w);
    }
    if (net::deadline::Cancelled(co_await asio::this_coro::cancellation_state)) co_return ErrCanceled();
  }
}

Error UploadQueue::Close() {
  Error err;
  std::lock_guard lk(mu_);
  if (reader_) err = reader_->Close();
  closed_ = true;
  pushed_.NotifyAll();
  popped_.NotifyAll();
  return err;
}

}  // namespace krav::transport::xhttp
