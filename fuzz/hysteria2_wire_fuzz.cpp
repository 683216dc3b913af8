// Random bytes as what a Hysteria2 peer sends: the server's request reader
// and the client's response reader on every prefix (never a value before
// the whole, never more than was given), then UDP messages through the
// parser and the reassembly, and our own fragments read back whole.
#include "fuzz_check.hpp"
#include "transport/hysteria2/wire.hpp"

#include <span>

namespace hysteria2_wire_fuzz {

using namespace krav::transport::hysteria2;

namespace {

template <class F>
void EveryPrefix(std::span<const uint8_t> in, F parse) {
  for (size_t i = 0; i <= in.size() && i < 600; ++i) {
    auto r = parse(in.first(i));
    if (!r.ok()) return;
    if (*r) {
      FUZZ_CHECK((*r)->Used <= i);
      return;
    }
  }
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  EveryPrefix(in, [](std::span<const uint8_t> b) { return ParseTcpRequest(b); });
  EveryPrefix(in, [](std::span<const uint8_t> b) { return ParseTcpResponse(b); });

  // Datagrams: a length byte, then that many bytes, to the end.
  Defragger d;
  std::span<const uint8_t> rest = in;
  while (!rest.empty()) {
    size_t n = std::min<size_t>(rest[0] + 1u, rest.size() - 1);
    auto dg = rest.subspan(1, n);
    rest = rest.subspan(1 + n);
    auto m = ParseUdpMessage(dg);
    if (!m.ok()) continue;
    FUZZ_CHECK(m->FragID < m->FragCount);
    auto p = d.Feed(*m);
    if (p) FUZZ_CHECK(p->SessionID == m->SessionID);
  }

  UdpMessage m{7, 9, 0, 1, "[2001:db8::1]:53", in};
  auto frags = FragmentUdpMessage(m, 100);
  if (frags.ok()) {
    Defragger back;
    std::optional<Defragger::Packet> got;
    for (auto& f : *frags) {
      FUZZ_CHECK(f.size() <= 100);
      auto pm = ParseUdpMessage(f);
      FUZZ_CHECK(pm.ok());
      got = back.Feed(*pm);
    }
    FUZZ_CHECK(got && got->Data.size() == size && std::equal(got->Data.begin(), got->Data.end(), data));
  }
  return 0;
}

}  // namespace hysteria2_wire_fuzz
