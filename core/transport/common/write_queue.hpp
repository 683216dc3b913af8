// The outgoing side of the protocol engines that run on one strand (the SSH
// client, the multiplexer sessions): bytes queued by any step of the
// engine, written to the stream by one task in the order queued. Include it
// from .cpp files only: it brings in Asio's timer.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "transport/common/notifier.hpp"

#include <functional>
#include <span>
#include <vector>

namespace krav::transport {

class WriteQueue {
 public:
  explicit WriteQueue(Executor ex) : wake_(std::move(ex)) {}

  void Push(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
    out_.insert(out_.end(), a.begin(), a.end());
    out_.insert(out_.end(), b.begin(), b.end());
    wake_.Notify();
  }
  size_t Size() const { return out_.size(); }
  // Run ends at its next turn; what is still queued is dropped.
  void Stop() {
    stopped_ = true;
    wake_.Notify();
  }

  // Writes what is queued to conn until Stop or a failed write. written runs
  // after every write, failed with the error of a failed one.
  awaitable<void> Run(StreamConn& conn, std::function<void()> written, std::function<void(Error)> failed);

 private:
  Notifier wake_;
  std::vector<uint8_t> out_;
  bool stopped_ = false;
};

}  // namespace krav::transport
