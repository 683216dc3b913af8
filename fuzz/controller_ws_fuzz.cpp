// Random bytes as what a dashboard's WebSocket client sends to a stream:
// frame heads read as the controller's reader reads them, payloads skipped.
// A head it accepts must fit the bytes it saw and the limits it promises.
#include "fuzz_check.hpp"
#include "hub/wire.hpp"

#include <span>

namespace controller_ws_fuzz {

using namespace krav::hub::route;

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    auto h = ParseClientFrameHead(in);
    if (!h.ok()) return 0;
    if (h->headBytes == 0) {
      // Not complete: every shorter cut is not complete either.
      FUZZ_CHECK(in.size() < 14);
      return 0;
    }
    FUZZ_CHECK(h->headBytes <= in.size());
    FUZZ_CHECK(h->headBytes == 6 || h->headBytes == 8 || h->headBytes == 14);
    FUZZ_CHECK(h->length <= kWsClientFrameMax);
    if (h->op >= 8) FUZZ_CHECK(h->length <= 125 && h->fin);
    size_t skip = h->headBytes + static_cast<size_t>(h->length);
    if (skip > in.size()) return 0;
    in = in.subspan(skip);
  }
  // The server's own heads for lengths taken from the input.
  if (size >= 8) {
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | data[i];
    auto head = wsFrameHeader(1, n);
    FUZZ_CHECK(head.size() == (n <= 125 ? 2u : n <= 65535 ? 4u : 10u));
  }
  return 0;
}

}  // namespace controller_ws_fuzz
