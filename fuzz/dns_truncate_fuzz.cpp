// Relayed answers are cut to the client's limit: for any message that
// unpacks, truncating to any limit leaves a message that packs, fits the
// limit unless no record is left to drop, and carries the TC flag when a
// record was dropped.
#include "fuzz_check.hpp"
#include "dns/msg.hpp"

#include <span>

namespace dns_truncate_fuzz {

using namespace krav::dns;

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = size_t(data[0]) << 4 | (data[1] & 0x0f);
  auto m = Msg::Unpack(std::span<const uint8_t>(data + 2, size - 2));
  if (!m) return 0;
  const size_t before = m->Count(Section::Answer) + m->Count(Section::Authority) + m->Count(Section::Additional);
  m->Truncate(limit);
  auto packed = m->Pack();
  FUZZ_CHECK(packed.ok());
  const size_t after = m->Count(Section::Answer) + m->Count(Section::Authority) + m->Count(Section::Additional);
  FUZZ_CHECK(packed->size() <= limit || after == 0);
  if (after < before) FUZZ_CHECK(m->Truncated());
  return 0;
}

}  // namespace dns_truncate_fuzz
