// Random bytes as the first TLS records a REALITY server reads: gathered
// into a ClientHello or refused; a gathered message parses or fails, and
// what parses points its session id inside the message.
#include "fuzz_check.hpp"
#include "listener/reality/hello.hpp"

namespace reality_hello_fuzz {

using namespace krav::listener::reality;

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto g = GatherClientHello(in);
  if (g.ok() && g->need != 0) FUZZ_CHECK(g->need > size);
  if (g.ok() && g->need == 0) {
    FUZZ_CHECK(g->used <= size);
    FUZZ_CHECK(g->message.size() <= kMaxHelloBytes);
  }
  // The input as a message too.
  auto h = ParseClientHello(in);
  if (h.ok()) FUZZ_CHECK(h->sessionIDOffset + h->sessionID.size() <= size);
  return 0;
}

}  // namespace reality_hello_fuzz
