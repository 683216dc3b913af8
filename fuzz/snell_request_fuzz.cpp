// Random bytes as the start of a Snell request: the parse either fails,
// asks for more than it was given, or takes a header no longer than the
// input; fed the header's own bytes again it gives the same header, and
// every shorter prefix asks for more or fails the same way.
#include "fuzz_check.hpp"
#include "listener/snell/header.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace snell_request_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace krav::listener::snell;
  std::span<const uint8_t> in(data, size);
  auto p = ParseRequestHeader(in);
  if (!p.ok()) return 0;
  if (!p->header) {
    FUZZ_CHECK(p->need > size);
    return 0;
  }
  FUZZ_CHECK(p->used >= 2 && p->used <= size);
  auto again = ParseRequestHeader(in.first(p->used));
  FUZZ_CHECK(again.ok() && again->header && again->used == p->used);
  FUZZ_CHECK(again->header->command == p->header->command && again->header->clientID == p->header->clientID &&
             again->header->host == p->header->host && again->header->port == p->header->port);
  for (size_t n = 0; n < p->used; ++n) {
    auto part = ParseRequestHeader(in.first(n));
    FUZZ_CHECK(part.ok() && !part->header && part->need > n && part->need <= p->used);
  }
  return 0;
}

}  // namespace snell_request_fuzz
