// Random bytes as the gun messages of a peer: headers parsed from exactly
// what the parser asked for, payloads skipped, and our own messages read
// back whole.
#include "fuzz_check.hpp"
#include "transport/gun/message.hpp"

#include <span>

namespace gun_fuzz {

using namespace krav::transport::gun;

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    uint64_t payload = 0;
    size_t head = 0, have = 0;
    bool ok = false;
    for (int i = 0; i < 16; ++i) {
      auto need = ParseMessageHeader(in.subspan(0, std::min(have, in.size())), payload, head);
      if (!need) break;
      if (*need == 0) {
        ok = true;
        break;
      }
      FUZZ_CHECK(*need > have);
      if (*need > in.size()) break;
      have = *need;
    }
    if (!ok) break;
    FUZZ_CHECK(head >= 7 && head <= 16 && head <= in.size());
    in = in.subspan(head);
    in = in.subspan(size_t(std::min<uint64_t>(payload, in.size())));
  }
  auto msg = EncodeMessage(std::span<const uint8_t>(data, size));
  uint64_t payload = 0;
  size_t head = 0;
  auto r = ParseMessageHeader(msg, payload, head);
  FUZZ_CHECK(r && *r == 0 && payload == size && head + size == msg.size());
  uint32_t rest = uint32_t(msg[1]) << 24 | uint32_t(msg[2]) << 16 | uint32_t(msg[3]) << 8 | msg[4];
  FUZZ_CHECK(rest + 5 == msg.size());
  return 0;
}

}  // namespace gun_fuzz
