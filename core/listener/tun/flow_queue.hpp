// The queue of one UDP flow's datagrams between the stack and the flow's
// reader. A burst is taken in: a flow may hold up to 4096 datagrams or
// 8 MiB. Its first 64 KiB are its own; beyond them it draws on a budget all
// flows of a stack share, so a flood can fill the budget but never take the
// share of a quieter flow. A full queue drops the newest datagram, of the
// flow that overflows.
#pragma once

#include "common/netip.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace krav::listener::tun {

class FlowQueue {
 public:
  struct Limits {
    size_t datagrams = 4096;
    size_t bytes = 8 << 20;
    size_t own = 64 << 10;
  };
  // The budget the flows of one stack share (bytes beyond their own).
  struct Budget {
    explicit Budget(size_t bytes) : limit(bytes) {}
    const size_t limit;
    std::atomic<size_t> used{0};
  };
  struct Item {
    std::vector<uint8_t> payload;
    AddrPort destination;
  };

  FlowQueue(std::shared_ptr<Budget> budget, Limits limits) : budget_(std::move(budget)), limits_(limits) {}
  explicit FlowQueue(std::shared_ptr<Budget> budget) : FlowQueue(std::move(budget), Limits{}) {}
  ~FlowQueue() { Close(); }
  FlowQueue(const FlowQueue&) = delete;
  FlowQueue& operator=(const FlowQueue&) = delete;

  // False when the datagram was dropped (full, or closed). wasEmpty, when
  // given, tells whether a taken datagram found the queue empty.
  bool Push(std::vector<uint8_t> payload, const AddrPort& destination, bool* wasEmpty = nullptr);
  std::optional<Item> Pop();
  // Drops what is queued; pushes fail from now on.
  void Close();
  bool Closed() const;
  size_t Size() const;
  // Datagrams dropped since the queue was made.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  // The part of held bytes drawn on the budget.
  size_t beyondOwn(size_t held) const { return held > limits_.own ? held - limits_.own : 0; }

  std::shared_ptr<Budget> budget_;
  const Limits limits_;
  mutable std::mutex mu_;
  std::deque<Item> queue_;
  size_t bytes_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace krav::listener::tun
