// Random bytes as the datagrams of a VLESS UDP request (2-byte length,
// payload), read with ReadFrom into buffers of a chosen size and with
// WaitReadFrom: a datagram longer than the buffer is consumed and dropped
// ("short buffer"), so the reads never hand out more than the stream held.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/vless/vless.hpp"

namespace vless_udp_fuzz {

using namespace krav;

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = data[0] & 15;
  size_t room = 1 + size_t(data[1]) * 23;
  std::span<const uint8_t> in(data + 2, size - 2);
  fuzzsupport::Run([](std::span<const uint8_t> in, size_t piece, size_t room) -> awaitable<void> {
    AddrPtr remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), 53);
    {
      transport::vless::PacketConn pc(std::make_shared<fuzzsupport::InputConn>(in, piece), remote);
      std::vector<uint8_t> b(room);
      size_t total = 0;
      for (int i = 0; i < 100000; ++i) {
        auto r = co_await pc.ReadFrom(b);
        if (!r.ok()) {
          if (r.error().Is(transport::vless::ErrShortBuffer())) continue;
          break;
        }
        FUZZ_CHECK(r->first <= b.size());
        total += r->first + 2;
        FUZZ_CHECK(total <= in.size());
      }
    }
    transport::vless::PacketConn pc(std::make_shared<fuzzsupport::InputConn>(in, piece), remote);
    size_t total = 0;
    for (int i = 0; i < 100000; ++i) {
      auto r = co_await pc.WaitReadFrom();
      if (!r.ok()) break;
      total += r->data.size() + 2;
      FUZZ_CHECK(total <= in.size());
      r->release();
    }
  }(in, piece, room));
  return 0;
}

}  // namespace vless_udp_fuzz
