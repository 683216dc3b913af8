/*
 * Reads a packet link in one task and sorts what arrives into a control queue and a data queue.
 * PacketMux::Run looks at the first byte of each packet and is the only place that fills the
 * queues; ReadPacket and ReadDataPacket empty them. A queue pairs a mutex with two semaphores, one
 * counting free places and one counting packets. When Run ends, it closes both queues and the
 * link, which wakes all waiters.
 */
#include "transport/openvpn/data.hpp"

#include <lzo/lzo1x.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace krav::transport::openvpn {

// ---- queue ----

awaitable<Status> PacketQueue::Push(ContextPtr ctx, std::vector<uint8_t> p) {
  if (Status s = co_await space_.Acquire(ctx); !s.ok()) co_return s;
  {
    // The free place is taken before the lock, and the packet is announced through items_ only
    // once it is in q_, so a woken reader finds it there.
    std::lock_guard l(mu_);
    if (closed_) {
      space_.Release();  // the next waiter sees the close too
      co_return ErrClosed();
    }
    q_.push_back(std::move(p));
  }
  items_.Release();
  co_return Status();
}

bool PacketQueue::TryPush(std::vector<uint8_t>& p) {
  if (!space_.TryAcquire()) return false;
  {
    std::lock_guard l(mu_);
    if (closed_) {
      space_.Release();
      return false;
    }
    q_.push_back(std::move(p));
  }
  items_.Release();
  return true;
}

awaitable<Result<std::vector<uint8_t>>> PacketQueue::Pop(ContextPtr ctx) {
  using R = Result<std::vector<uint8_t>>;
  if (Status s = co_await items_.Acquire(ctx); !s.ok()) co_return R(s.error());
  std::vector<uint8_t> p;
  {
    std::lock_guard l(mu_);
    // After Close, packets still queued are not handed out. The permit goes back so that the next
    // waiting reader wakes as well.
    if (closed_ || q_.empty()) {
      items_.Release();
      co_return R(ErrClosed());
    }
    p = std::move(q_.front());
    q_.pop_front();
  }
  space_.Release();
  co_return p;
}

std::optional<std::vector<uint8_t>> PacketQueue::TryPop() {
  if (!items_.TryAcquire()) return std::nullopt;
  std::vector<uint8_t> p;
  {
    std::lock_guard l(mu_);
    if (closed_ || q_.empty()) {
      items_.Release();
      return std::nullopt;
    }
    p = std::move(q_.front());
    q_.pop_front();
  }
  space_.Release();
  return p;
}

void PacketQueue::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // One permit on each side is enough: every waiter it wakes sees closed_ and passes it on.
  items_.Release();
  space_.Release();
}

size_t PacketQueue::Size() const {
  std::lock_guard l(mu_);
  return q_.size();
}

// ---- mux ----

PacketMux::PacketMux(PacketIOPtr io, size_t controlCap, size_t dataCap)
    : io_(std::move(io)), control_(controlCap), data_(dataCap) {}

awaitable<void> PacketMux::Run(ContextPtr ctx) {
  // Keeps the mux alive while the reader is suspended.
  auto self = shared_from_this();
  while (!ctx->Done() && !closed_.load()) {
    auto p = co_await io_->ReadPacket(ctx);
    if (!p) break;
    if (p->empty()) continue;
    if (IsControlByte((*p)[0])) {
      if (!control_.TryPush(*p)) controlDropped_.fetch_add(1);
      continue;
    }
    std::shared_ptr<DataSink> sink;
    {
      std::lock_guard l(sinkMu_);
      // The copy keeps the sink alive if SetDataSink replaces it during the call, and lets it run
      // without the lock.
      sink = sink_;
    }
    if (sink) {
      (*sink)(*p);
      continue;
    }
    if (Status s = co_await data_.Push(ctx, std::move(*p)); !s.ok()) break;
  }
  (void)Close();
}

awaitable<Result<std::vector<uint8_t>>> PacketMux::ReadPacket(ContextPtr ctx) { return control_.Pop(std::move(ctx)); }
awaitable<Result<std::vector<uint8_t>>> PacketMux::ReadDataPacket(ContextPtr ctx) { return data_.Pop(std::move(ctx)); }
awaitable<Status> PacketMux::WritePacket(ContextPtr ctx, std::span<const uint8_t> packet) {
  return io_->WritePacket(std::move(ctx), packet);
}

void PacketMux::SetDataSink(DataSink sink) {
  std::lock_guard l(sinkMu_);
  sink_ = sink ? std::make_shared<DataSink>(std::move(sink)) : nullptr;
}

Error PacketMux::Close() {
  if (closed_.exchange(true)) return Error();
  control_.Close();
  data_.Close();
  (void)io_->Close();
  return Error();
}

}  // namespace krav::transport::openvpn
