// The Trojan server's readers over fuzz input: the request after the key
// (inside and outside a multiplexed session) and the UDP packets that
// follow a UDP association, names allowed. Every payload read must fit the
// input and the packet bound.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/trojan/server.hpp"

namespace trojan_server_fuzz {

using namespace krav;

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = data[0] & 15;
  bool inMux = data[0] & 16;
  std::span<const uint8_t> in(data + 1, size - 1);
  fuzzsupport::Run([](std::span<const uint8_t> in, size_t piece, bool inMux) -> awaitable<void> {
    auto c = std::make_shared<fuzzsupport::InputConn>(in, piece);
    auto req = co_await transport::trojan::ReadServerRequest(*c, inMux);
    if (req.ok()) {
      FUZZ_CHECK(req->command == 1 || req->command == 3 || req->command == 127);
      FUZZ_CHECK(!req->target.empty() && req->target.Bytes().size() <= in.size());
    }
    auto p = std::make_shared<fuzzsupport::InputConn>(in, piece);
    size_t total = 0;
    for (int i = 0; i < 10000; ++i) {
      auto r = co_await transport::trojan::ReadServerPacket(*p);
      if (!r.ok()) break;
      FUZZ_CHECK(r->payload.size() <= 8192);
      total += r->payload.size() + r->target.Bytes().size() + 4;
      FUZZ_CHECK(total <= in.size());
    }
  }(in, piece, inMux));
  return 0;
}

}  // namespace trojan_server_fuzz
