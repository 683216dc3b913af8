// Random bytes as the VLESS request a server reads, with its addons: each
// parses, asks for more, or fails; a parse that asks for more asks for more
// than it has; a whole request uses no more than it was given, and the
// same bytes cut at its end parse to the same request.
#include "fuzz_check.hpp"
#include "listener/vless/request.hpp"

namespace vless_request_fuzz {

using namespace krav::listener::vless;

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto p = ParseRequest(in);
  if (!p.ok()) return 0;
  if (p->need != 0) {
    FUZZ_CHECK(p->need > size);
    return 0;
  }
  const Request& r = p->request;
  FUZZ_CHECK(r.size <= size);
  FUZZ_CHECK(r.command == 3 ? r.target.empty() : r.target.size() >= 4);
  auto again = ParseRequest(in.first(r.size));
  FUZZ_CHECK(again.ok() && again->need == 0 && again->request.size == r.size && again->request.flow == r.flow &&
             again->request.target == r.target);
  (void)DecodeAddonsFlow(in);
  return 0;
}

}  // namespace vless_request_fuzz
