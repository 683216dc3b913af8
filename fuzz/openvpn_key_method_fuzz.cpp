// The server's key method 2 record is outside input: any bytes either fail
// or give a record whose length lies within them.
#include "fuzz_check.hpp"
#include "transport/openvpn/messages.hpp"

namespace openvpn_key_method_fuzz {

using namespace krav::transport::openvpn;

int TestOneInput(const uint8_t* data, size_t size) {
  size_t used = 0;
  auto r = ParseServerKeyMethod2Record(std::span<const uint8_t>(data, size), &used);
  if (!r) return 0;
  FUZZ_CHECK(used >= 71 && used <= size);
  FUZZ_CHECK(r->Options.size() + 71 <= used + 1);
  return 0;
}

}  // namespace openvpn_key_method_fuzz
