// The restls-script parser over fuzz text: an accepted script's lines keep
// to the limits, and written back they parse to the same lines.
#include "fuzz_check.hpp"
#include "transport/restls/script.hpp"

#include <string>

namespace restls_script_fuzz {

using namespace krav::transport::restls;

int TestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = ParseScript(text);
  if (!lines.ok()) return 0;
  std::string again;
  for (const auto& l : *lines) {
    FUZZ_CHECK(l.Length >= 1 && l.Random >= 0 && l.Responses >= 0 && l.Length + l.Random <= 16384);
    if (!again.empty()) again += ',';
    again += std::to_string(l.Length);
    if (l.RandomKind) again += l.RandomKind + std::to_string(l.Random);
    if (l.Responses) again += '<' + std::to_string(l.Responses);
  }
  auto back = ParseScript(again);
  FUZZ_CHECK(back.ok() && *back == *lines);
  return 0;
}

}  // namespace restls_script_fuzz
