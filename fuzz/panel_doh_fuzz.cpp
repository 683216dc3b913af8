// Any bytes as a DNS-over-HTTPS JSON answer, a candidate list and a source
// list: the readers never crash; a TXT value has no quote or blank.
#include "fuzz_check.hpp"
#include "panel/discovery_text.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace panel_doh_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvix::panel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto txt = readDohTxt(200, text)) {
    FUZZ_CHECK(!txt->empty());
    for (char c : *txt) FUZZ_CHECK(c != '"' && !std::isspace(static_cast<unsigned char>(c)));
  }
  FUZZ_CHECK(!readDohTxt(404, text).has_value());
  (void)parseCandidateList(text);
  for (const auto& name : dohNames(parseSourceList(text))) FUZZ_CHECK(!name.empty());
  return 0;
}

}  // namespace panel_doh_fuzz
