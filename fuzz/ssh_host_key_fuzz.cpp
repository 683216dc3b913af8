// Random bytes as a pinned host-key line: a parsed line names the type its
// key data starts with, and its data encodes back to the line's base64.
#include "common/structure/text.hpp"
#include "fuzz_check.hpp"
#include "transport/ssh/keys.hpp"

#include <string_view>

namespace ssh_host_key_fuzz {

using namespace krav::transport::ssh;

int TestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto wire = ParseAuthorizedKey(line);
  if (!wire.ok()) {
    FUZZ_CHECK(!wire.error().Message().empty());
    return 0;
  }
  std::string type = KeyType(*wire);
  FUZZ_CHECK(line.find(type) != std::string_view::npos);
  std::string b64 = krav::structure::text::EncodeBase64(wire->data(), wire->size());
  auto again = ParseAuthorizedKey(type + " " + b64);
  FUZZ_CHECK(again.ok() && *again == *wire);
  return 0;
}

}  // namespace ssh_host_key_fuzz
