// Random bytes as what a Trojan peer sends after a UDP-associate header:
// packet heads parsed as ReadFrom and WaitReadFrom read them (each from
// exactly what the parser asked for), payloads skipped.
#include "fuzz_check.hpp"
#include "transport/trojan/constants.hpp"
#include "transport/trojan/packet.hpp"

#include <span>

namespace trojan_fuzz {

using namespace krav::transport::trojan;

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    PacketHead head;
    size_t have = 0;
    bool ok = false;
    for (int i = 0; i < 8; ++i) {
      auto p = ParsePacketHead(in.subspan(0, have), head);
      if (!p) {
        FUZZ_CHECK(!p.error().Message().empty());
        break;
      }
      if (p->need == 0) {
        ok = true;
        break;
      }
      FUZZ_CHECK(p->need > have && p->need <= kMinReadBuffer);
      FUZZ_CHECK(!StageError(p->stage).Message().empty());
      if (p->need > in.size()) break;
      have = p->need;
    }
    if (!ok) break;
    FUZZ_CHECK(head.from != nullptr);
    FUZZ_CHECK(head.length <= kMaxPacketPayload);
    FUZZ_CHECK(head.size == 11 || head.size == 23);
    in = in.subspan(head.size);
    in = in.subspan(std::min(head.length, in.size()));
  }
  return 0;
}

}  // namespace trojan_fuzz
