// The plug-ins' mux readers over fuzz input: mux.cool frames (metadata
// lengths, options, frames of other sessions) and smux version 1 frames
// (commands, stream ids, lengths). What comes out is never more than went
// in, and each reader stops on a bad frame.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/v2rayobfs/v2rayobfs.hpp"

namespace v2ray_mux_fuzz {

using namespace krav;
namespace v2rayobfs = krav::transport::v2rayobfs;

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = data[0] & 63;
  size_t readSize = 1 + size_t(data[1]) * 97;
  std::span<const uint8_t> in(data + 2, size - 2);
  bool smux = data[0] & 0x80;
  fuzzsupport::Run([](std::span<const uint8_t> in, size_t piece, size_t readSize, bool smux) -> awaitable<void> {
    auto raw = std::make_shared<fuzzsupport::InputConn>(in, piece);
    StreamConnPtr c;
    if (smux)
      c = std::make_shared<v2rayobfs::SmuxStream>(raw);
    else
      c = std::make_shared<v2rayobfs::Mux>(raw);
    auto got = co_await fuzzsupport::Drain(*c, readSize);
    FUZZ_CHECK(got.size() <= in.size());
  }(in, piece, readSize, smux));
  return 0;
}

}  // namespace v2ray_mux_fuzz
