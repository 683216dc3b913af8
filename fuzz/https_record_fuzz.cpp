// HTTPS records come from the network: their parameters are walked with
// every length checked, as a whole rdata and as a record in a reply, and
// the summary and the ECH list never read past what the record holds.
#include "dns/msg.hpp"
#include "fuzz_check.hpp"

#include <span>
#include <vector>

namespace https_record_fuzz {

namespace {

using namespace krav;
using namespace krav::dns;

void Check(const Msg& msg) {
  (void)msgToHTTPSRRInfo(msg);
  (void)msgToLogString(msg);
  auto ech = msgToECHConfigList(msg);
  for (size_t i = 0, n = msg.Count(Section::Answer); i < n; ++i) {
    auto params = httpsParams(msg, i);
    if (!params) continue;
    for (const auto& p : *params)
      if (p.key == SvcParamECH && !ech) FUZZ_CHECK(false);  // an ECH parameter that was missed
  }
}

// A reply for svc.example. HTTPS with one answer whose rdata is the input.
std::vector<uint8_t> Wrap(std::span<const uint8_t> rdata) {
  std::vector<uint8_t> m = {0, 0, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  const uint8_t name[] = {3, 's', 'v', 'c', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  m.insert(m.end(), std::begin(name), std::end(name));
  m.insert(m.end(), {0, 65, 0, 1});
  m.insert(m.end(), {0xc0, 12, 0, 65, 0, 1, 0, 0, 0, 60});
  m.push_back(uint8_t(rdata.size() >> 8));
  m.push_back(uint8_t(rdata.size()));
  m.insert(m.end(), rdata.begin(), rdata.end());
  return m;
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto params = svcParamsOfRdata(in)) {
    for (const auto& p : *params) {
      FUZZ_CHECK(p.value.data() >= data && p.value.data() + p.value.size() <= data + size);
    }
  }
  if (size <= 0xffff) {
    auto wrapped = Wrap(in);
    if (auto m = Msg::Unpack(wrapped); m.ok()) Check(*m);
  }
  if (auto m = Msg::Unpack(in); m.ok()) Check(*m);
  return 0;
}

}  // namespace https_record_fuzz
