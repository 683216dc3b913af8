// Random bytes as XTLS Vision traffic: the watch over chunks (a chunk
// size per byte of the first input byte), the cut of a write (pieces in
// order, each under the limit, adding up to the data), frame heads, and
// the reading side of the connection over the input: frames with the
// UUID, commands 0, 1 and 2 (with bytes the outer layer held), unknown
// commands; whatever is read never exceeds what the streams held.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/vless/vision/vision.hpp"

namespace vision_fuzz {

using namespace krav;
using namespace krav::transport::vless::vision;

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::span<const uint8_t> in(data + 3, size - 3);
  FilterState s;
  size_t step = 1 + data[0];
  for (size_t at = 0; at < in.size(); at += step) {
    FilterTLS(s, in.subspan(at, std::min(step, in.size() - at)));
    FUZZ_CHECK(s.packetsToFilter >= 0 && s.packetsToFilter <= kPacketsToFilter);
    FUZZ_CHECK(!s.enableXTLS || s.isTLS12orAbove);
  }
  size_t sum = 0;
  auto lengths = ReshapeLengths(in);
  for (size_t n : lengths) {
    FUZZ_CHECK(n > 0 && n < kPieceLimit);
    sum += n;
  }
  FUZZ_CHECK(sum == in.size());
  if (in.size() >= kFrameHead) {
    auto h = ParseFrameHead(std::span<const uint8_t, kFrameHead>(in.data(), kFrameHead));
    auto f = EncodeFrame(nullptr, h.command, in.subspan(kFrameHead, std::min<size_t>(h.content, in.size() - kFrameHead)),
                         uint16_t(h.padding & 0x3ff));
    auto back = ParseFrameHead(std::span<const uint8_t, kFrameHead>(f.data(), kFrameHead));
    FUZZ_CHECK(back.command == h.command && back.padding == (h.padding & 0x3ff));
  }

  // The reader: the UUID is the input's first 16 bytes when data[1] is
  // odd (so the frames are accepted), else fixed; the outer layer holds a
  // slice of the input.
  size_t piece = data[1] >> 4;
  size_t room = 1 + size_t(data[2]) * 37;
  fuzzsupport::Run([](std::span<const uint8_t> in, bool own, size_t piece, size_t room) -> awaitable<void> {
    std::array<uint8_t, 16> uuid{};
    if (own && in.size() >= 16) std::copy(in.begin(), in.begin() + 16, uuid.begin());
    auto upper = std::make_shared<fuzzsupport::InputConn>(in, piece);
    auto below = std::make_shared<fuzzsupport::InputConn>(in.subspan(in.size() / 2), piece);
    std::vector<uint8_t> held(in.begin(), in.begin() + long(std::min<size_t>(in.size(), 40)));
    size_t heldSize = held.size();
    OuterLayer outer{below, [held]() mutable { return std::exchange(held, {}); }, [] { return std::vector<uint8_t>{}; }};
    transport::vless::vision::Conn c(upper, std::move(outer), uuid);
    std::vector<uint8_t> b(room);
    size_t total = 0;
    for (int i = 0; i < 100000; ++i) {
      auto r = co_await c.Read(b);
      if (!r.ok()) break;
      FUZZ_CHECK(*r <= b.size());
      total += *r;
      FUZZ_CHECK(total <= in.size() + in.size() / 2 + heldSize + 1);
    }
  }(in, data[1] & 1, piece, room));
  return 0;
}

}  // namespace vision_fuzz
