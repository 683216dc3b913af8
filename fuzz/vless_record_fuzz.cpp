// Random bytes as VLESS encryption records: the header decoder accepts
// exactly the lengths 17 to 17000 behind 17 03 03 and reports the length
// it read either way; a random body never opens; a record we sealed
// ourselves opens to what went in, with the header as additional data.
#include "fuzz_check.hpp"
#include "transport/vless/encryption/record.hpp"

#include <cstring>
#include <vector>

namespace vless_record_fuzz {

using namespace krav::transport::vless::encryption;

int TestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> united(96, 7);
  if (size >= kRecordHeader) {
    auto d = DecodeHeader(std::span<const uint8_t, kRecordHeader>(data, kRecordHeader));
    bool typed = data[0] == 0x17 && data[1] == 3 && data[2] == 3;
    size_t len = size_t(data[3]) << 8 | data[4];
    FUZZ_CHECK(d.length == (typed ? len : 0));
    FUZZ_CHECK(bool(d.err) == !(typed && len >= kMinRecordBody && len <= kMaxRecordBody));
    if (!d.err && size >= kRecordHeader + d.length) {
      auto a = AEAD::New(united, united, true);
      std::vector<uint8_t> out(d.length);
      auto st = a->Open(out.data(), nullptr, std::span<const uint8_t>(data + kRecordHeader, d.length),
                        std::span<const uint8_t>(data, kRecordHeader));
      FUZZ_CHECK(!st.ok());
    }
  }
  for (bool aes : {true, false}) {
    auto w = AEAD::New(std::span<const uint8_t>(data, std::min<size_t>(size, 40)), united, aes);
    auto r = AEAD::New(std::span<const uint8_t>(data, std::min<size_t>(size, 40)), united, aes);
    size_t n = std::min(size, kMaxWritePlain);
    std::vector<uint8_t> rec(kRecordHeader + n + kTagSize);
    rec[0] = 0x17, rec[1] = 3, rec[2] = 3, rec[3] = uint8_t((n + 16) >> 8), rec[4] = uint8_t(n + 16);
    w->Seal(rec.data() + kRecordHeader, nullptr, std::span<const uint8_t>(data, n),
            std::span<const uint8_t>(rec.data(), kRecordHeader));
    std::vector<uint8_t> back(n + 1);
    auto st = r->Open(back.data(), nullptr, std::span<const uint8_t>(rec).subspan(kRecordHeader),
                      std::span<const uint8_t>(rec.data(), kRecordHeader));
    FUZZ_CHECK(st.ok() && (n == 0 || std::memcmp(back.data(), data, n) == 0));
  }
  return 0;
}

}  // namespace vless_record_fuzz
