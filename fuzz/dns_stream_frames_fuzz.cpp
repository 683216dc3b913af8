// The relay's stream framing: fed in any split, the reader gives the same
// messages as one plain walk over the whole input, in order, and ends
// exactly where that walk meets a length above the limit.
#include "fuzz_check.hpp"
#include "dns/stream_frames.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace dns_stream_frames_fuzz {

using krav::dns::StreamFrameReader;

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the chunk sizes of the feed.
  const size_t step = size_t(data[0]) * 37 + 1;
  const uint8_t* in = data + 1;
  const size_t n = size - 1;

  std::vector<std::vector<uint8_t>> want;
  bool wantEnd = false;
  for (size_t at = 0; n - at >= 2;) {
    const size_t len = size_t(in[at]) << 8 | in[at + 1];
    if (len > StreamFrameReader::kMaxLength) {
      wantEnd = true;
      break;
    }
    if (n - at - 2 < len) break;
    want.emplace_back(in + at + 2, in + at + 2 + len);
    at += 2 + len;
  }

  std::vector<uint8_t> storage(StreamFrameReader::kStorageSize);
  StreamFrameReader reader(storage);
  std::vector<std::vector<uint8_t>> got;
  size_t fed = 0, turn = 0;
  for (;;) {
    while (auto f = reader.Next()) got.emplace_back(f->begin(), f->end());
    if (reader.Ended() || fed == n) break;
    auto space = reader.Space();
    FUZZ_CHECK(!space.empty());
    const size_t chunk = std::min({space.size(), n - fed, (step * ++turn) % 4099 + 1});
    std::memcpy(space.data(), in + fed, chunk);
    reader.Commit(chunk);
    fed += chunk;
  }
  FUZZ_CHECK(got == want);
  FUZZ_CHECK(reader.Ended() == wantEnd);
  if (reader.Ended()) FUZZ_CHECK(reader.Space().empty());
  return 0;
}

}  // namespace dns_stream_frames_fuzz
