// Random bytes as what a Hysteria (version 1) server sends: the hello and
// response readers on every prefix, UDP messages through the reassembly.
// No crash, no read past the input, nothing assembled longer than what was
// fed; our own messages pack and unpack unchanged.
#include "fuzz_check.hpp"
#include "transport/hysteria/wire.hpp"

#include <span>
#include <vector>

namespace hysteria_wire_fuzz {

using namespace krav::transport::hysteria;

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto h = ParseServerHello(in)) FUZZ_CHECK(h->Used <= size && h->Used == 19 + h->Value.Message.size());
  if (auto r = ParseServerResponse(in)) FUZZ_CHECK(r->Used <= size && r->Used == 7 + r->Value.Message.size());
  if (auto c = ParseClientHello(in)) FUZZ_CHECK(c->Used <= size);
  if (auto q = ParseClientRequest(in)) FUZZ_CHECK(q->Used <= size);

  // Datagrams: a length byte, then the bytes.
  Defragger d;
  std::span<const uint8_t> rest = in;
  size_t fed = 0;
  while (!rest.empty()) {
    size_t len = std::min<size_t>(rest[0], rest.size() - 1);
    auto dg = rest.subspan(1, len);
    rest = rest.subspan(1 + len);
    UdpMessage m;
    if (m.Unpack(dg)) continue;
    FUZZ_CHECK(m.Size() == dg.size());
    auto again = m.Pack();
    FUZZ_CHECK(again.size() == dg.size() && std::equal(again.begin(), again.end(), dg.begin()));
    fed += m.Data.size();
    if (auto whole = d.Feed(m)) FUZZ_CHECK(whole->Data.size() <= fed);
    for (size_t max : {size_t(40), size_t(1200)}) {
      if (max <= m.HeaderSize()) continue;
      size_t total = 0;
      for (auto& f : FragUdpMessage(m, max)) total += f.Data.size();
      FUZZ_CHECK(total == m.Data.size());
    }
  }
  return 0;
}

}  // namespace hysteria_wire_fuzz
