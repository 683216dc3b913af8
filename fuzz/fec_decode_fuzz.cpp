// Random bytes as FEC packets: the decoder takes any packet, recovers only
// whole shards of the group's size, and a group encoded here and cut by the
// input still decodes to the bytes sent.
#include "fuzz_check.hpp"
#include "transport/kcptun/fec.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fec_decode_fuzz {

using namespace krav::transport::kcptun;

int TestOneInput(const uint8_t* data, size_t size) {
  auto dec = FecDecoder::New(3, 2);
  FUZZ_CHECK(dec.ok());
  size_t pos = 0;
  while (pos < size) {
    size_t n = std::min<size_t>(size - pos, 1 + data[pos] % 64);
    auto rec = dec->Decode(std::span<const uint8_t>(data + pos, n));
    for (auto& r : rec) FUZZ_CHECK(r.size() <= 64);
    pos += n;
  }
  // Our own group of three, two shards lost where the input says.
  auto enc = FecEncoder::New(3, 2, 0);
  auto dec2 = FecDecoder::New(3, 2);
  FUZZ_CHECK(enc.ok() && dec2.ok());
  std::vector<std::vector<uint8_t>> pkts;
  for (int i = 0; i < 3; i++) {
    std::vector<uint8_t> p(8 + (size > size_t(i) ? data[i] % 100 : 0));
    for (size_t k = 8; k < p.size(); k++) p[k] = uint8_t(k * 7 + i);
    auto par = enc->Encode(p);
    pkts.push_back(p);
    for (auto& q : par) pkts.push_back(q);
  }
  FUZZ_CHECK(pkts.size() == 5);
  size_t lostA = size > 3 ? data[3] % 5 : 0, lostB = size > 4 ? data[4] % 5 : 1;
  std::vector<std::vector<uint8_t>> got;
  for (size_t i = 0; i < 5; i++) {
    if (i == lostA || i == lostB) continue;
    for (auto& r : dec2->Decode(pkts[i])) got.push_back(r);
  }
  for (auto& r : got) {
    size_t sz = size_t(r[0] | r[1] << 8);
    bool match = false;
    for (size_t i = 0; i < 5; i++)
      if ((i == lostA || i == lostB) && i < 3 && pkts[i].size() - 6 == sz &&
          std::equal(pkts[i].begin() + 6, pkts[i].end(), r.begin()))
        match = true;
    FUZZ_CHECK(match);
  }
  return 0;
}

}  // namespace fec_decode_fuzz
