/*
 * Drains queued bytes to a stream in batches.
 */
#include "transport/common/write_queue.hpp"

namespace krav::transport {

awaitable<void> WriteQueue::Run(StreamConn& conn, std::function<void()> written, std::function<void(Error)> failed) {
  std::vector<uint8_t> sending;
  for (;;) {
    while (!stopped_ && out_.empty()) co_await wake_.Wait();
    if (stopped_) break;
    // Bytes pushed during the write land in the other, emptied buffer and form the next batch.
    sending.swap(out_);
    auto w = co_await conn.Write(sending);
    sending.clear();
    if (!w.ok()) {
      failed(w.error());
      break;
    }
    written();
  }
}

}  // namespace krav::transport
