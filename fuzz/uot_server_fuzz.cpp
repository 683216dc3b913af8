// The UDP-over-TCP server's readers over fuzz input: the version 2 header,
// then the datagrams of a flow with addresses (names kept) or of a
// connected one (length and payload only). Nothing read may exceed the
// input.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/uot/uot.hpp"

namespace uot_server_fuzz {

using namespace krav;

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = data[0] & 15;
  bool withAddr = !(data[0] & 16);
  std::span<const uint8_t> in(data + 1, size - 1);
  fuzzsupport::Run([](std::span<const uint8_t> in, size_t piece, bool withAddr) -> awaitable<void> {
    auto c = std::make_shared<fuzzsupport::InputConn>(in, piece);
    auto header = co_await transport::uot::ReadRequest(*c);
    if (header.ok()) FUZZ_CHECK(header->Destination.size() + 1 <= in.size());
    size_t total = 0;
    for (int i = 0; i < 10000; ++i) {
      auto r = co_await transport::uot::ReadServerDatagram(*c, withAddr);
      if (!r.ok()) break;
      FUZZ_CHECK(r->host.size() <= 255);
      total += r->payload.size() + 2;
      FUZZ_CHECK(total <= in.size());
    }
  }(in, piece, withAddr));
  return 0;
}

}  // namespace uot_server_fuzz
