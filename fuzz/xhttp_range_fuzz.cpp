// Random text as an XHTTP range and as a reuse setting: a parsed range
// holds Min <= Max (both at least 0 when written as two numbers) and its
// draws stay inside; the chunk-size rule raises both bounds to 64.
#include "fuzz_check.hpp"
#include "transport/xhttp/config.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace xhttp_range_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace krav::transport::xhttp;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = ParseRange(text, "30");
  if (r) {
    FUZZ_CHECK(r->Min <= r->Max);
    for (int i = 0; i < 4; ++i) {
      int64_t v = r->Rand();
      FUZZ_CHECK(v >= r->Min && v <= r->Max);
    }
  }
  Config c;
  c.UplinkChunkSize = std::string(text);
  c.UplinkDataPlacement = size % 2 ? "header" : "cookie";
  if (auto k = c.GetNormalizedUplinkChunkSize()) FUZZ_CHECK(k->Min >= 64 && k->Max >= k->Min);
  c.ScMaxEachPostBytes = std::string(text);
  if (auto p = c.GetNormalizedScMaxEachPostBytes()) FUZZ_CHECK(p->Max != 0);
  return 0;
}

}  // namespace xhttp_range_fuzz
