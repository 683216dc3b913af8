// Random bytes as a private-key option: the armour reader either names a
// known label or fails with a message; OpenSSH's container is checked up to
// its private section without reading past the data.
#include "fuzz_check.hpp"
#include "transport/ssh/keys.hpp"

#include <string_view>

namespace ssh_private_key_fuzz {

using namespace krav::transport::ssh;

int TestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = ReadPrivateKeyText(text);
  if (!key.ok()) {
    FUZZ_CHECK(!key.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(key->Label.size() >= 11 && key->Label.ends_with("PRIVATE KEY"));
  FUZZ_CHECK(key->OpenSSH == (key->Label == "OPENSSH PRIVATE KEY"));
  FUZZ_CHECK(text.find("-----END " + key->Label + "-----") != std::string_view::npos);
  return 0;
}

}  // namespace ssh_private_key_fuzz
