// Random bytes as an AnyTLS client's first bytes: a whole header takes the
// digest from the front and exactly 34 plus the padding length bytes; a
// short one asks for more than it was given, never for less than 34.
#include "fuzz_check.hpp"
#include "listener/anytls/auth_header.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace anytls_auth_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace krav::listener::anytls;
  std::span<const uint8_t> in(data, size);
  auto h = ParseAuthHeader(in);
  if (!h.digest) {
    FUZZ_CHECK(h.need > size && h.need >= kDigestSize + 2 && h.used == 0);
    return 0;
  }
  FUZZ_CHECK(h.need == 0);
  FUZZ_CHECK(h.used == kDigestSize + 2 + (size_t(data[kDigestSize]) << 8 | data[kDigestSize + 1]));
  FUZZ_CHECK(h.used <= size);
  FUZZ_CHECK(std::equal(h.digest->begin(), h.digest->end(), data));
  return 0;
}

}  // namespace anytls_auth_fuzz
