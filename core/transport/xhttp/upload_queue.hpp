// The server half of packet-up and stream-up uploads: one queue per
// session takes numbered pieces in any order (or the whole body of a
// stream-up upload) and reads them back as one stream in sequence order.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "net/deadline/pipe_deadline.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

struct Packet {
  uint64_t Seq = 0;
  std::string Payload;
  StreamConnPtr Reader;  // a stream-up body instead of a payload
};

class UploadQueue {
 public:
  UploadQueue(uint64_t maxPackets, std::shared_ptr<ByteBudget> budget = nullptr);
  ~UploadQueue();

  // May wait while more than the maximum pieces are held.
  awaitable<Status> Push(Packet p);
  awaitable<Result<size_t>> Read(std::span<uint8_t> b);
  // Ends the queue; the error of closing a held reader.
  Error Close();

  size_t HeldPackets() const;

 private:
  void ReleaseLocked(const std::string& payload);

  mutable std::mutex mu_;
  net::deadline::WaiterList pushed_, popped_;
  std::unordered_map<uint64_t, std::string> packets_;
  uint64_t next_ = 0;
  std::string current_;
  size_t currentPos_ = 0;
  bool closed_ = false;
  const uint64_t max_;
  StreamConnPtr reader_;
  std::shared_ptr<ByteBudget> budget_;
};

}  // namespace krav::transport::xhttp
