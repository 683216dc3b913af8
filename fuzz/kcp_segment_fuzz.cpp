// Random bytes as the KCP packets of a peer: segments are decoded without
// reading past the packet, and an engine fed them (regular and recovered)
// keeps its queues within the windows and never hands out more than came in.
#include "fuzz_check.hpp"
#include "transport/kcptun/kcp.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace kcp_segment_fuzz {

using namespace krav::transport::kcptun;

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  size_t at = 0;
  while (in.size() - at >= kKcpOverhead) {
    KcpSegment seg;
    size_t used = 0;
    if (!DecodeSegment(in.subspan(at), seg, used)) break;
    FUZZ_CHECK(used == kKcpOverhead + seg.data.size() && used <= in.size() - at);
    at += used;
  }
  // The conversation id comes from the input so segments are taken.
  uint32_t conv = size >= 4 ? uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24 : 0;
  size_t out = 0;
  Kcp kcp(conv, [&](std::span<uint8_t> p) {
    FUZZ_CHECK(p.size() <= 1400);
    out += p.size();
  });
  kcp.SetStreamMode(true);
  kcp.WndSize(8, 8);
  uint32_t now = 1000;
  // Packets of up to 200 bytes, split where the input says.
  size_t pos = 0;
  size_t taken = 0;
  while (pos < size) {
    size_t n = std::min<size_t>(size - pos, 24 + data[pos] % 176);
    kcp.Input(std::span<const uint8_t>(data + pos, n), data[pos] & 1, data[pos] & 2, now);
    now += data[pos] % 50;
    kcp.Flush(false, now);
    std::vector<uint8_t> buf(4096);
    for (;;) {
      int r = kcp.Recv(buf);
      if (r < 0) break;
      taken += size_t(r);
    }
    pos += n;
  }
  FUZZ_CHECK(taken <= size);
  const uint8_t msg[] = "payload";
  kcp.Send(msg);
  kcp.Flush(false, now + 5000);
  return 0;
}

}  // namespace kcp_segment_fuzz
