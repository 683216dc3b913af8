// The simple-obfs readers over fuzz input: the HTTP-mode and TLS-mode
// servers reading a client's first request and later data, and the two
// clients reading a server's answer after their first write. What comes out
// is never more than went in.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/simpleobfs/simpleobfs.hpp"

namespace simpleobfs_server_fuzz {

using namespace krav;
namespace simpleobfs = krav::transport::simpleobfs;

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = data[0] & 31;
  size_t readSize = 1 + size_t(data[1]) * 131;
  std::span<const uint8_t> in(data + 2, size - 2);
  int mode = data[0] >> 5;
  fuzzsupport::Run([](std::span<const uint8_t> in, size_t piece, size_t readSize, int mode) -> awaitable<void> {
    auto raw = std::make_shared<fuzzsupport::InputConn>(in, piece);
    StreamConnPtr c;
    switch (mode % 4) {
      case 0: c = simpleobfs::NewHTTPObfsServer(raw); break;
      case 1: c = simpleobfs::NewTLSObfsServer(raw); break;
      case 2: c = simpleobfs::NewHTTPObfs(raw, "example.com", "80"); break;
      default: c = simpleobfs::NewTLSObfs(raw, "example.com"); break;
    }
    if (mode % 4 >= 2) {
      uint8_t first[3] = {'a', 'b', 'c'};
      (void)co_await c->Write(first);
    }
    auto got = co_await fuzzsupport::Drain(*c, readSize);
    FUZZ_CHECK(got.size() <= in.size());
    // A server answers what it read without failing on its own state.
    if (mode % 4 < 2 && !got.empty()) {
      uint8_t answer[2] = {'o', 'k'};
      (void)co_await c->Write(answer);
    }
  }(in, piece, readSize, mode));
  return 0;
}

}  // namespace simpleobfs_server_fuzz
