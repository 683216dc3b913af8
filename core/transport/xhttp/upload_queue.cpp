/*
 * Turns numbered upload pieces, or one whole body stream, into a single ordered byte stream. Push
 * and Read share state under mu_ and wake each other through pushed_ and popped_; Close wakes
 * both.
 */
#include "transport/xhttp/upload_queue.hpp"

#include "net/deadline/pipe.hpp"

#include <algorithm>
#include <cstring>

namespace krav::transport::xhttp {

UploadQueue::UploadQueue(uint64_t maxPackets, std::shared_ptr<ByteBudget> budget)
    : order_(maxPackets, std::move(budget)) {}

UploadQueue::~UploadQueue() = default;

size_t UploadQueue::HeldPackets() const {
  std::lock_guard lk(mu_);
  return order_.Held();
}

awaitable<Status> UploadQueue::Push(Packet p) {
  auto self = shared_from_this();
  while (true) {
    auto w = net::deadline::Wakeup::New();
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return net::deadline::ErrClosedPipe();
      // Once a body stream is set, later pieces and further streams are refused.
      if (reader_) co_return Error::New("uploadQueue.reader already exists");
      if (p.Reader) {
        reader_ = std::move(p.Reader);
        pushed_.NotifyAll();
        co_return Status{};
      }
      if (!order_.Full()) {
        Status st = order_.Store(p.Seq, std::move(p.Payload));
        if (st.ok()) pushed_.NotifyAll();
        co_return st;
      }
      // Added under the lock that saw the queue full, so a pop in between is not missed. p is
      // still unmoved and is tried again.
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
  if (b.empty()) co_return size_t(0);
  auto self = shared_from_this();
  while (true) {
    auto w = net::deadline::Wakeup::New();
    StreamConnPtr reader;
    {
      std::lock_guard lk(mu_);
      bool popped = false;
      // Held pieces go first, then the body stream, then the end, so ordered data stored before
      // Close is still read.
      size_t n = order_.Take(b, popped);
      if (popped) popped_.NotifyAll();
      if (n > 0) co_return n;
      if (reader_) {
        reader = reader_;
      } else if (closed_) {
        co_return ErrEof();
      } else if (order_.Full()) {
        // Nothing can be taken and Push admits no more, so the missing piece could never arrive;
        // waiting would hang.
        co_return Error::New("packet queue is too large");
      } else {
        pushed_.Add(w);
      }
    }
    // Read outside the lock, so Push and Close are not blocked meanwhile.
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
