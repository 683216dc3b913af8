/*
 * Fills a buffer completely from a stream that may return short reads; Discard runs the same loop
 * over a scratch buffer.
 */
#include "net/conn/io.hpp"

#include <algorithm>

namespace krav::net {

awaitable<Status> ReadFull(StreamConn& conn, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await conn.Read(b.subspan(got));
    if (!n.ok()) {
      if (got > 0 && n.error().Is(ErrEof())) co_return ErrUnexpectedEof();
      co_return n.error();
    }
    got += *n;
  }
  co_return Status{};
}

awaitable<Status> Discard(StreamConn& conn, size_t n) {
  uint8_t scratch[2048];
  while (n > 0) {
    // For n = 5000 the steps are 2048, 2048 and 904 bytes.
    size_t step = std::min(n, sizeof scratch);
    auto st = co_await ReadFull(conn, std::span<uint8_t>(scratch, step));
    if (!st.ok()) co_return st.error();
    n -= step;
  }
  co_return Status{};
}

}  // namespace krav::net
