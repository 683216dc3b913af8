// Random bytes as a realm API request body: decoding either fails with
// "invalid json" or gives fields whose checks run without fault; the
// address check passes only lists of 1 to 8 entries.
#include "fuzz_check.hpp"
#include "listener/hysteria2_realm/body.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace realm_body_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace krav::listener::hysteria2_realm;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool emptyOK : {false, true}) {
    auto b = DecodeBody(text, emptyOK);
    if (!b.ok()) {
      FUZZ_CHECK(b.error().Message() == "invalid json");
      continue;
    }
    if (b->addresses) {
      krav::Error e = ValidateAddresses(*b->addresses);
      if (!e) FUZZ_CHECK(!b->addresses->empty() && b->addresses->size() <= kMaxAddresses);
    }
    (void)ValidateHexField("nonce", b->nonce, kNonceHex);
    (void)ValidateHexField("obfs", b->obfs, kObfsHex);
  }
  return 0;
}

}  // namespace realm_body_fuzz
