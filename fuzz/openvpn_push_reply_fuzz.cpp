// Push replies are outside input: a reply that parses has an address, a
// peer id of at most 24 bits, and its own text.
#include "fuzz_check.hpp"
#include "transport/openvpn/messages.hpp"

#include <string_view>

namespace openvpn_push_reply_fuzz {

using namespace krav::transport::openvpn;

int TestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)splitPushOptions(text);
  auto r = ParsePushReply(text);
  if (!r) return 0;
  FUZZ_CHECK(!r->Prefixes.empty());
  FUZZ_CHECK(r->PeerID <= 0xFFFFFF);
  FUZZ_CHECK(r->Raw.rfind("PUSH_REPLY", 0) == 0);
  for (const auto& p : r->Prefixes) FUZZ_CHECK(p.IsValid());
  return 0;
}

}  // namespace openvpn_push_reply_fuzz
