/*
 * Takes in, hands out and discards one flow's datagrams. Each change of bytes_ is made under mu_
 * with its matching charge or refund, so the shared budget counts just what this flow holds beyond
 * its own share.
 */
#include "listener/tun/flow_queue.hpp"

namespace krav::listener::tun {

bool FlowQueue::Push(std::vector<uint8_t> payload, const AddrPort& destination, bool* wasEmpty) {
  const size_t n = payload.size();
  std::lock_guard l(mu_);
  bool take = !closed_ && queue_.size() < limits_.datagrams && bytes_ + n <= limits_.bytes;
  if (take) {
    // Only growth past the own share is charged: with own at 65536, going from 65000 to 66000
    // bytes draws 464.
    const size_t draw = beyondOwn(bytes_ + n) - beyondOwn(bytes_);
    if (draw > 0 && budget_->used.fetch_add(draw) + draw > budget_->limit) {
      // Other flows charge concurrently, so the sum is added first and undone.
      budget_->used.fetch_sub(draw);
      take = false;
    }
  }
  if (!take) {
    dropped_.fetch_add(1);
    return false;
  }
  bytes_ += n;
  if (wasEmpty) *wasEmpty = queue_.empty();
  queue_.push_back(Item{std::move(payload), destination});
  return true;
}

std::optional<FlowQueue::Item> FlowQueue::Pop() {
  std::lock_guard l(mu_);
  if (queue_.empty()) return std::nullopt;
  Item item = std::move(queue_.front());
  queue_.pop_front();
  const size_t n = item.payload.size();
  budget_->used.fetch_sub(beyondOwn(bytes_) - beyondOwn(bytes_ - n));
  bytes_ -= n;
  return item;
}

void FlowQueue::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  budget_->used.fetch_sub(beyondOwn(bytes_));
  bytes_ = 0;
  queue_.clear();
}

bool FlowQueue::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

size_t FlowQueue::Size() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

}  // namespace krav::listener::tun
