// The server half of packet-up and stream-up uploads: one queue per
// session takes numbered pieces in any order (or the whole body of a
// stream-up upload) and reads them back as one stream in sequence order.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "net/deadline/pipe_deadline.hpp"
#include "transport/xhttp/packet_order.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

namespace krav::transport::xhttp {

struct Packet {
  uint64_t Seq = 0;
  std::string Payload;
  StreamConnPtr Reader;  // a stream-up body instead of a payload
};

// Made by make_shared: a pending read or push keeps the queue alive.
class UploadQueue : public std::enable_shared_from_this<UploadQueue> {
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
  mutable std::mutex mu_;
  net::deadline::WaiterList pushed_, popped_;
  PacketOrder order_;
  bool closed_ = false;
  StreamConnPtr reader_;
};

}  // namespace krav::transport::xhttp
