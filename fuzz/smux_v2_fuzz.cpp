// Random bytes as a version 2 carrier's smux frames: every header is
// checked, UPD carries exactly its 8 bytes, and a header that passes encodes
// back to the same bytes.
#include "fuzz_check.hpp"
#include "transport/smux/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace smux_v2_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace krav::transport::smux;
  std::span<const uint8_t> in(data, size);
  size_t at = 0;
  while (in.size() - at >= kSmuxHeaderSize) {
    auto h = DecodeSmux(in.subspan(at), kSmuxVersion2);
    if (!h.ok()) break;
    FUZZ_CHECK(h->Version == kSmuxVersion2);
    auto back = EncodeSmux(*h);
    FUZZ_CHECK(std::memcmp(back.data(), in.data() + at, kSmuxHeaderSize) == 0);
    FUZZ_CHECK(h->Cmd == SmuxCmd::Psh || (h->Cmd == SmuxCmd::Upd ? h->Length == kSmuxUpdSize : h->Length == 0));
    at += kSmuxHeaderSize;
    if (h->Length > in.size() - at) break;
    at += h->Length;
  }
  FUZZ_CHECK(at <= in.size());
  return 0;
}

}  // namespace smux_v2_fuzz
