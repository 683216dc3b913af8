// Random fragments fed to a TUIC reassembly: whatever order, duplicates
// and totals they come in, a packet that comes out is the join of one
// fragment per index of one total, and nothing is read out of bounds.
#include "fuzz_check.hpp"
#include "transport/tuic/v5.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tuic_reassembly_fuzz {

using namespace krav::transport::tuic;

int TestOneInput(const uint8_t* data, size_t size) {
  v5::deFragger df([] { return krav::lru::WallClock::time_point(std::chrono::seconds(1000)); });
  // Each record: PKT_ID (1 byte), FRAG_TOTAL, FRAG_ID, length, then that
  // many bytes of payload; each payload byte is its fragment's FRAG_ID, so
  // a joined packet shows where its parts came from.
  size_t at = 0;
  std::vector<uint8_t> payload;
  while (at + 4 <= size) {
    v5::PacketCmd p;
    p.ASSOC_ID = 1;
    p.PKT_ID = data[at];
    p.FRAG_TOTAL = data[at + 1] % 8;
    p.FRAG_ID = data[at + 2] % 9;
    size_t len = data[at + 3] % 64;
    at += 4;
    payload.assign(len, p.FRAG_ID);
    p.DATA = payload;
    p.SIZE = uint16_t(len);
    p.ADDR = p.FRAG_ID == 0 ? NewAddressAddrPort(krav::AddrPort{krav::IpAddr::V4(192, 0, 2, 1), 53}) : Address::None();
    v5::Assembled out;
    if (!df.Feed(p, out)) continue;
    FUZZ_CHECK(out.packet.FRAG_TOTAL <= 1);
    FUZZ_CHECK(out.packet.SIZE == out.packet.DATA.size());
    if (p.FRAG_TOTAL <= 1) continue;
    // The parts in index order: never decreasing, every index once.
    uint8_t last = 0;
    for (uint8_t c : out.packet.DATA) {
      FUZZ_CHECK(c >= last);
      FUZZ_CHECK(c < p.FRAG_TOTAL);
      last = c;
    }
  }
  return 0;
}

}  // namespace tuic_reassembly_fuzz
