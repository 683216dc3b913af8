// The UDP-over-TCP readers over fuzz input: the version 2 request header
// and the stream of datagrams (address, length, payload) as the server and
// the client read them. A datagram read must fit what the stream held.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/uot/uot.hpp"

namespace uot_fuzz {

using namespace krav;

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = data[0] & 15;
  size_t room = 1 + size_t(data[1]) * 9;
  std::span<const uint8_t> in(data + 2, size - 2);
  fuzzsupport::Run([](std::span<const uint8_t> in, size_t piece, size_t room) -> awaitable<void> {
    auto header = std::make_shared<fuzzsupport::InputConn>(in, piece);
    (void)co_await transport::uot::ReadRequest(*header);
    auto c = std::make_shared<fuzzsupport::InputConn>(in, piece);
    transport::uot::PacketConn pc(c);
    std::vector<uint8_t> b(room);
    size_t total = 0;
    for (int i = 0; i < 10000; ++i) {
      auto r = co_await pc.ReadFrom(b);
      if (!r.ok()) break;
      FUZZ_CHECK(r->first <= b.size());
      total += r->first;
      FUZZ_CHECK(total <= in.size());
    }
  }(in, piece, room));
  return 0;
}

}  // namespace uot_fuzz
