// ShadowTLS readers over fuzz input: the v2 and v3 client streams reading a
// server's records (v2 dropping the "site" records its check accepts, v3
// with fixed keys), and the ServerHello reader and session-id check over
// raw handshake bytes. What comes out is never more than went in.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/shadowtls/frames.hpp"

namespace shadowtls_fuzz {

using namespace krav;
namespace st = krav::transport::shadowtls;

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int mode = data[0] % 3;
  const size_t piece = data[0] >> 3;
  const size_t readSize = 1 + size_t(data[1]) * 67;
  std::span<const uint8_t> in(data + 2, size - 2);
  if (mode == 2) {
    auto sh = st::ParseServerHello(in);
    if (sh.ok() && *sh) FUZZ_CHECK(in.size() >= 4 + 2 + 32 + 1 + 3);
    (void)st::VerifySessionID("pw", in);
    return 0;
  }
  fuzzsupport::Run([](std::span<const uint8_t> in, size_t piece, size_t readSize, int mode) -> awaitable<void> {
    auto raw = std::make_shared<fuzzsupport::InputConn>(in, piece);
    StreamConnPtr c;
    if (mode == 0) {
      std::array<uint8_t, 20> mac{};
      c = st::NewV2Stream(raw, st::RecordReader(*raw), mac,
                          [](std::span<const uint8_t> p) { return !p.empty() && p[0] % 2 == 0; });
    } else {
      std::array<uint8_t, 32> random{};
      c = st::NewV3Stream(raw, st::RecordReader(*raw), st::V3Keys("pw", random));
    }
    auto got = co_await fuzzsupport::Drain(*c, readSize);
    FUZZ_CHECK(got.size() <= in.size());
  }(in, piece, readSize, mode));
  return 0;
}

}  // namespace shadowtls_fuzz
