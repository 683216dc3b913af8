// Random bytes as an AnyTLS padding scheme: a usable one has an MD5 of 32
// lowercase digits over the bytes as given, and every size it draws for the
// padded packets is a check mark or lies in 1..65535, the prelude's first
// within 16,350.
#include "fuzz_check.hpp"
#include "transport/anytls/padding.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace anytls_scheme_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace krav::transport::anytls::padding;
  std::span<const uint8_t> in(data, size);
  auto f = NewPaddingFactory(in);
  Holder holder;
  FUZZ_CHECK(UpdatePaddingScheme(in, holder) == bool(f));
  if (!f) return 0;
  FUZZ_CHECK(f->Md5.size() == 32);
  FUZZ_CHECK(std::all_of(f->Md5.begin(), f->Md5.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  FUZZ_CHECK(std::equal(in.begin(), in.end(), f->RawScheme.begin(), f->RawScheme.end()));
  uint32_t last = std::min<uint32_t>(f->Stop, 64);
  for (uint32_t pkt = 0; pkt <= last; ++pkt) {
    auto sizes = f->GenerateRecordPayloadSizes(pkt);
    for (int s : sizes) FUZZ_CHECK(s == CheckMark || (s >= 1 && s <= kMaxRecordSize));
    if (pkt == 0 && !sizes.empty() && sizes[0] > 0) FUZZ_CHECK(sizes[0] <= kMaxPreludePadding);
  }
  return 0;
}

}  // namespace anytls_scheme_fuzz
