// Random server bytes as a TUIC client of either version gets them: as a
// datagram (the association it names, if any), as a unidirectional
// stream's packet (re-encoded, it reads back the same), and as the
// commands of one association's pipe, fragments put together. Nothing is
// read out of bounds, and a payload that comes out is never larger than
// the packets it came from.
#include "fuzz_check.hpp"
#include "transport/tuic/client_wire.hpp"
#include "transport/tuic/v4.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tuic_client_fuzz {

using namespace krav::transport::tuic;

namespace {

void asDatagram(std::span<const uint8_t> b, bool v5) {
  auto id = clientwire::DatagramAssoc(b, v5);
  if (!id) return;
  FUZZ_CHECK(b.size() >= 2 && b[1] == 2);
  if (v5) FUZZ_CHECK(*id <= 0xffff);
}

void asUniStream(std::span<const uint8_t> b, bool v5) {
  krav::Error err;
  size_t n = clientwire::DecodePacket(b, v5, err);
  if (err || n > b.size()) return;
  auto p = clientwire::UniPacket(b.first(n), v5);
  FUZZ_CHECK(p.ok());
  auto again = clientwire::UniPacket(p->second, v5);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->first == p->first);
  FUZZ_CHECK(again->second == p->second);
}

// The bytes as the commands of one pipe, read one after the other.
void asAssociation(std::span<const uint8_t> b, bool v5) {
  clientwire::AssocInput in(v5, [] { return krav::lru::WallClock::time_point(std::chrono::seconds(1000)); });
  size_t seen = 0;
  while (!b.empty()) {
    krav::Error err;
    size_t n = clientwire::DecodePacket(b, v5, err);
    if (err || n > b.size() || n == 0) return;
    std::vector<uint8_t> data;
    krav::AddrPtr from;
    krav::Error terr;
    seen += n;
    if (in.Take(b.first(n), data, from, terr)) FUZZ_CHECK(data.size() <= seen);
    FUZZ_CHECK(!terr);
    b = b.subspan(n);
  }
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  for (bool v5 : {true, false}) {
    asDatagram(b, v5);
    asUniStream(b, v5);
    asAssociation(b, v5);
  }
  return 0;
}

}  // namespace tuic_client_fuzz
