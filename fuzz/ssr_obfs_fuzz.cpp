// Random bytes as what a ShadowsocksR server answers beneath the obfs
// plug-ins: the HTTP answer head's end looked for from every offset,
// tls1.2_ticket_auth's answer check and its record reader in splits the
// input chooses. Nothing is read outside the input; records hand out no
// more than came in.
#include "fuzz_check.hpp"
#include "transport/ssr/obfs_wire.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ssr_obfs_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace krav::transport::ssr::obfs;
  std::span<const uint8_t> in(data, size);
  for (size_t from : {size_t(0), size / 2, size}) {
    size_t end = AnswerHeadEnd(in, from);
    if (end != std::string::npos) {
      FUZZ_CHECK(end >= 4 && end <= size);
      FUZZ_CHECK(in[end - 4] == '\r' && in[end - 1] == '\n');
    }
  }
  std::vector<uint8_t> tagKey(48, 0x24);
  (void)CheckTicketAnswer(tagKey, in);
  std::vector<uint8_t> under, decoded;
  size_t step = size ? 1 + in[0] % 64 : 1, fed = 0;
  for (size_t at = 0; at < size; at += step) {
    size_t n = std::min(step, size - at);
    under.insert(under.end(), in.begin() + long(at), in.begin() + long(at + n));
    fed += n;
    if (!ReadTicketRecords(under, decoded).ok()) break;
    FUZZ_CHECK(decoded.size() + under.size() <= fed);
  }
  return 0;
}

}  // namespace ssr_obfs_fuzz
