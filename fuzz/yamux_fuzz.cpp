// Random bytes as a carrier's yamux frames: headers are checked, data
// frames stay within the bound, and a header that passes encodes back to
// the same bytes.
#include "fuzz_check.hpp"
#include "transport/smux/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace yamux_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace krav::transport::smux;
  std::span<const uint8_t> in(data, size);
  size_t at = 0;
  while (in.size() - at >= kYamuxHeaderSize) {
    auto h = DecodeYamux(in.subspan(at));
    if (!h.ok()) break;
    auto back = EncodeYamux(*h);
    FUZZ_CHECK(std::memcmp(back.data(), in.data() + at, kYamuxHeaderSize) == 0);
    at += kYamuxHeaderSize;
    if (h->Type != YamuxType::Data) continue;
    FUZZ_CHECK(h->Length <= kYamuxMaxFrame);
    if (h->Length > in.size() - at) break;
    at += h->Length;
  }
  FUZZ_CHECK(at <= in.size());
  return 0;
}

}  // namespace yamux_fuzz
