// The ordering core of the server's upload queue and the byte budget its
// queues share: plain code, no waiting.
#pragma once

#include "common/result.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

namespace krav::transport::xhttp {

// The bytes all queues of one handler may hold out of order; shared by them.
struct ByteBudget {
  explicit ByteBudget(int64_t limit) : Limit(limit) {}
  const int64_t Limit;
  std::atomic<int64_t> Held{0};
  // Takes n bytes when they fit; false otherwise.
  bool Take(int64_t n);
  void Give(int64_t n) { Held.fetch_sub(n); }
};

// A push that would pass the shared byte budget.
const Error& ErrBudgetExceeded();

// The ordering core of a queue: pieces held by number and read back in
// order. Not locked; the queue's lock guards it.
class PacketOrder {
 public:
  PacketOrder(uint64_t maxPackets, std::shared_ptr<ByteBudget> budget);
  ~PacketOrder();
  PacketOrder(const PacketOrder&) = delete;
  PacketOrder& operator=(const PacketOrder&) = delete;

  // More pieces are held than the maximum: pushes wait, a reader whose
  // next piece is missing fails.
  bool Full() const { return packets_.size() > max_; }
  // Holds payload under seq (the last payload of a number wins); a number
  // already read is dropped. Fails only on the byte budget.
  Status Store(uint64_t seq, std::string&& payload);
  // Copies from the pieces in order into b; 0 when the next one is missing.
  // popped tells whether a held piece was taken out.
  size_t Take(std::span<uint8_t> b, bool& popped);
  size_t Held() const { return packets_.size(); }
  uint64_t Next() const { return next_; }

 private:
  std::unordered_map<uint64_t, std::string> packets_;
  uint64_t next_ = 0;
  std::string current_;
  size_t currentPos_ = 0;
  const uint64_t max_;
  std::shared_ptr<ByteBudget> budget_;
};

}  // namespace krav::transport::xhttp
