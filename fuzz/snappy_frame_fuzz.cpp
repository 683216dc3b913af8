// Random bytes as a Snappy framed stream, fed in pieces the input picks:
// nothing decodes past a chunk's bounds, and our own framing of the input
// decodes back to it.
#include "fuzz_check.hpp"
#include "transport/kcptun/snappy_frame.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace snappy_frame_fuzz {

using namespace krav::transport::kcptun;

int TestOneInput(const uint8_t* data, size_t size) {
  SnappyFrameDecoder dec;
  std::string out;
  size_t pos = 0;
  while (pos < size) {
    size_t n = std::min<size_t>(size - pos, 1 + data[pos] % 97);
    if (!dec.Feed(std::span<const uint8_t>(data + pos, n), out).ok()) break;
    pos += n;
  }
  FUZZ_CHECK(out.size() <= (size / 4 + 1) * kSnappyMaxBlock);
  std::vector<uint8_t> framed;
  SnappyFrameEncode(std::span<const uint8_t>(data, size), true, framed);
  SnappyFrameDecoder back;
  std::string got;
  FUZZ_CHECK(back.Feed(framed, got).ok());
  FUZZ_CHECK(got == std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}

}  // namespace snappy_frame_fuzz
