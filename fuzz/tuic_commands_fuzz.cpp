// Random bytes as TUIC commands of both versions, as a datagram and as a
// stream: read whole, every command decodes to the same result as when
// its bytes come in the steps the decoder asks for (the stream reader's
// way), and what decodes writes back to the same bytes after the version.
#include "fuzz_check.hpp"
#include "transport/tuic/v4.hpp"
#include "transport/tuic/v5.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tuic_commands_fuzz {

using namespace krav::transport::tuic;

namespace {

// Grows a prefix of b as the decoder asks (a stream read): the same
// outcome as decoding b at once.
template <class T>
void check(std::span<const uint8_t> b) {
  T whole;
  krav::Error err;
  size_t n = T::Decode(b, whole, err);
  T stepped;
  krav::Error serr;
  size_t have = std::min<size_t>(2, b.size());
  size_t m = 0;
  for (int steps = 0;; ++steps) {
    FUZZ_CHECK(steps < 8);
    m = T::Decode(b.first(have), stepped, serr);
    if (serr || m <= have || m > b.size()) break;
    FUZZ_CHECK(m > have);
    have = m;
  }
  FUZZ_CHECK(bool(err) == bool(serr));
  if (err) return;
  if (n > b.size()) {
    FUZZ_CHECK(m > b.size());
    return;
  }
  FUZZ_CHECK(m == n);
  std::vector<uint8_t> out;
  whole.WriteTo(out);
  FUZZ_CHECK(out.size() == n);
  // Readers leave the version to the dispatch; the writer puts its own.
  FUZZ_CHECK(std::equal(out.begin() + 1, out.end(), b.begin() + 1));
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  check<v5::AuthenticateCmd>(b);
  check<v5::ConnectCmd>(b);
  check<v5::PacketCmd>(b);
  check<v5::DissociateCmd>(b);
  check<v4::AuthenticateCmd>(b);
  check<v4::ConnectCmd>(b);
  check<v4::ResponseCmd>(b);
  check<v4::PacketCmd>(b);
  check<v4::DissociateCmd>(b);
  // The datagram readers never read past the end.
  if (auto p = v5::ReadPacket(b); p.ok()) {
    FUZZ_CHECK(p->DATA.size() == p->SIZE);
    FUZZ_CHECK(p->DATA.empty() || (p->DATA.data() >= data && p->DATA.data() + p->DATA.size() <= data + size));
    (void)p->ADDR.String();
    (void)p->ADDR.SocksAddr();
  }
  if (auto p = v4::ReadPacket(b); p.ok()) {
    FUZZ_CHECK(p->DATA.size() == p->LEN);
    FUZZ_CHECK(p->BytesLen() <= size);
    (void)p->ADDR.String();
  }
  return 0;
}

}  // namespace tuic_commands_fuzz
