/*
 * Puts numbered upload pieces back into sequence and keeps the bytes waiting out of order under a
 * limit that several queues share. Store files a piece under its number and charges the budget;
 * Take moves pieces out in order, refunds them and copies their bytes to the reader. The
 * destructor refunds whatever was never read.
 */
#include "transport/xhttp/packet_order.hpp"

#include <algorithm>
#include <cstring>

// Plain code only (no coroutines): the fuzz tree builds this file.
namespace krav::transport::xhttp {

// A failed exchange reloads held, so the limit is checked again against the fresh total before
// each retry.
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

PacketOrder::PacketOrder(uint64_t maxPackets, std::shared_ptr<ByteBudget> budget)
    : max_(maxPackets), budget_(std::move(budget)) {
  packets_.reserve(static_cast<size_t>(std::min<uint64_t>(maxPackets + 1, 1024)));
}

PacketOrder::~PacketOrder() {
  if (!budget_) return;
  for (auto& [seq, payload] : packets_) budget_->Give(static_cast<int64_t>(payload.size()));
}

Status PacketOrder::Store(uint64_t seq, std::string&& payload) {
  if (seq < next_) return {};
  auto it = packets_.find(seq);
  const int64_t old = it == packets_.end() ? 0 : static_cast<int64_t>(it->second.size());
  // Only the size difference is charged: replacing 100 bytes with 150 takes 50 more, and the
  // reverse returns 50.
  const int64_t grow = static_cast<int64_t>(payload.size()) - old;
  if (budget_ && grow > 0 && !budget_->Take(grow)) return ErrBudgetExceeded();
  if (budget_ && grow < 0) budget_->Give(-grow);
  packets_[seq] = std::move(payload);
  return {};
}

size_t PacketOrder::Take(std::span<uint8_t> b, bool& popped) {
  popped = false;
  // Looping also steps over empty pieces.
  while (currentPos_ >= current_.size()) {
    auto it = packets_.find(next_);
    if (it == packets_.end()) return 0;
    if (budget_) budget_->Give(static_cast<int64_t>(it->second.size()));
    current_ = std::move(it->second);
    currentPos_ = 0;
    packets_.erase(it);
    ++next_;
    popped = true;
  }
  size_t n = std::min(b.size(), current_.size() - currentPos_);
  std::memcpy(b.data(), current_.data() + currentPos_, n);
  currentPos_ += n;
  if (currentPos_ == current_.size()) {
    current_.clear();
    currentPos_ = 0;
  }
  return n;
}

}  // namespace krav::transport::xhttp
