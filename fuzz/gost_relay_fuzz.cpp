// The gost relay's readers over fuzz input: the answer (version, status,
// features passed over) and the length-prefixed datagrams of an
// association. A datagram read never gives more than the buffer or than
// the stream held; a request we encode from the input's text parses to
// its declared feature length.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/gost/relay.hpp"

#include <string>
#include <vector>

namespace gost_relay_fuzz {

using namespace krav;
namespace gost = krav::transport::gost;

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = data[0] & 15;
  size_t room = 1 + size_t(data[1]) * 257;
  std::span<const uint8_t> in(data + 2, size - 2);

  gost::Request r;
  r.target = std::string(reinterpret_cast<const char*>(in.data()), std::min<size_t>(in.size(), 300));
  r.username = std::string(reinterpret_cast<const char*>(in.data()), std::min<size_t>(in.size(), 40));
  auto b = gost::EncodeRequest(r);
  if (b.ok()) {
    FUZZ_CHECK(b->size() >= 4 && (*b)[0] == 1);
    FUZZ_CHECK((size_t((*b)[2]) << 8 | (*b)[3]) == b->size() - 4);
  }
  auto head = gost::ParseResponseHead(in);
  if (head.ok()) FUZZ_CHECK(*head <= 65535);

  fuzzsupport::Run([](std::span<const uint8_t> in, size_t piece, size_t room) -> awaitable<void> {
    auto c = std::make_shared<fuzzsupport::InputConn>(in, piece);
    auto st = co_await gost::ReadResponse(*c);
    FUZZ_CHECK(st.ok() || !st.error().Message().empty());
    auto d = std::make_shared<fuzzsupport::InputConn>(in, piece);
    AddrPtr bound = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), 53);
    gost::RelayPacketConn pc(d, "127.0.0.1:53", bound);
    std::vector<uint8_t> b(room);
    size_t total = 0;
    for (int i = 0; i < 10000; ++i) {
      auto r = co_await pc.ReadFrom(b);
      if (!r.ok()) break;
      FUZZ_CHECK(r->first <= b.size());
      total += r->first + 2;
      FUZZ_CHECK(total <= in.size());
    }
  }(in, piece, room));
  return 0;
}

}  // namespace gost_relay_fuzz
