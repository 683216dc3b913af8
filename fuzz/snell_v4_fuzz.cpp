// Snell's v4 frame reader over streams made from fuzz input: the input
// gives the read and delivery sizes, the pieces our writer frames (a
// 2-byte length each, then that many bytes; a length of 0 writes the end
// mark) and a flag that cuts the stream short or flips a byte. The reader
// must give back exactly a prefix of what was written, stopping at the
// first end mark, all of it when nothing was damaged; raw input read as a
// v4 stream never yields more bytes than it held.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/shadowsocks/shadowaead.hpp"
#include "transport/snell/v4.hpp"

#include <cstring>
#include <vector>

namespace snell_v4_fuzz {

using namespace krav;
namespace snell = krav::transport::snell;

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const std::vector<uint8_t> psk = {'f', 'u', 'z', 'z'};
  const bool damage = data[0] & 0x80;
  const size_t piece = data[0] & 0x7f;
  const size_t readSize = 1 + size_t(data[1]) * 67;
  const uint8_t cut = data[2];
  const uint16_t padding = uint16_t(256 + data[3]);
  std::span<const uint8_t> in(data + 4, size - 4);

  fuzzsupport::Run([](std::span<const uint8_t> in, bool damage, size_t piece, size_t readSize, uint8_t cut,
                      uint16_t padding) -> awaitable<void> {
    // Raw bytes as a v4 stream.
    {
      auto raw = std::make_shared<fuzzsupport::InputConn>(in, piece);
      snell::V4Conn r(raw, psk);
      auto got = co_await fuzzsupport::Drain(r, readSize, 1000);
      FUZZ_CHECK(got.size() <= in.size());
    }
    // Our own frames, maybe damaged.
    auto sink = std::make_shared<fuzzsupport::InputConn>(std::span<const uint8_t>(), 0);
    snell::V4Options o;
    o.initialPadding = padding;
    snell::V4Conn w(sink, psk, o);
    std::vector<uint8_t> want;
    bool ended = false;
    for (size_t at = 0; at + 2 <= in.size();) {
      size_t n = std::min<size_t>(size_t(in[at]) << 8 | in[at + 1], in.size() - at - 2);
      auto chunk = in.subspan(at + 2, n);
      at += 2 + n;
      auto r = co_await w.Write(chunk);
      FUZZ_CHECK(r.ok());
      if (!ended) {
        if (chunk.empty()) ended = true;
        else want.insert(want.end(), chunk.begin(), chunk.end());
      }
    }
    std::vector<uint8_t> wire = sink->written;
    if (damage && !wire.empty()) {
      if (cut & 1) wire.resize(wire.size() * cut / 512);
      else wire[(cut * 131u) % wire.size()] ^= 0x40;
    }
    auto src = std::make_shared<fuzzsupport::InputConn>(wire, piece);
    snell::V4Conn r(src, psk);
    std::vector<uint8_t> got, b(readSize);
    Error last;
    for (int i = 0; i < 100000; ++i) {
      auto n = co_await r.Read(b);
      if (!n.ok()) {
        last = n.error();
        break;
      }
      got.insert(got.end(), b.begin(), b.begin() + long(*n));
    }
    FUZZ_CHECK(got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin()));
    if (!damage) {
      FUZZ_CHECK(got == want);
      if (ended) FUZZ_CHECK(last == transport::shadowsocks::shadowaead::ErrZeroChunk());
    }
  }(in, damage, piece, readSize, cut, padding));
  return 0;
}

}  // namespace snell_v4_fuzz
