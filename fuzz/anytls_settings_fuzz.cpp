// Random bytes as an AnyTLS settings text: what it parses to writes back to
// a text that parses to the same pairs, and its version reads without fault.
#include "fuzz_check.hpp"
#include "transport/anytls/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace anytls_settings_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace krav::transport::anytls;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = ParseSettings(text);
  for (const auto& [k, v] : m) {
    FUZZ_CHECK(k.find('=') == std::string::npos && k.find('\n') == std::string::npos);
    FUZZ_CHECK(v.find('\n') == std::string::npos);
  }
  FUZZ_CHECK(ParseSettings(FormatSettings(m)) == m);
  int64_t v = SettingsVersion(m);
  if (!m.count("v")) FUZZ_CHECK(v == -1);
  return 0;
}

}  // namespace anytls_settings_fuzz
