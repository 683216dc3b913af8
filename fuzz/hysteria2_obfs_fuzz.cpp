// Random bytes as datagrams off the wire for Salamander and Gecko: no
// crash, nothing handed up longer than the buffer, a bounded reassembly
// table; and our own packets through both back unchanged.
#include "fuzz_check.hpp"
#include "transport/hysteria2/obfs.hpp"

#include <span>
#include <vector>

namespace hysteria2_obfs_fuzz {

using namespace krav::transport::hysteria2;

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Salamander s("fuzz");
  std::vector<uint8_t> out(size + 16);
  size_t n = s.Deobfuscate(in, out);
  FUZZ_CHECK(n == (size > 8 ? size - 8 : 0));

  std::chrono::steady_clock::time_point now{};
  Gecko g("fuzz", {512, 1200}, [&now] { return now; });
  // Datagrams: a length byte and a source byte, then the bytes, wrapped in
  // Salamander so that the chunk headers are what the fuzzer chose.
  std::span<const uint8_t> rest = in;
  std::vector<uint8_t> wire, got(1500);
  while (rest.size() >= 2) {
    size_t len = std::min<size_t>(rest[0], rest.size() - 2);
    std::string source = "10.0.0." + std::to_string(rest[1] & 3) + ":1";
    auto body = rest.subspan(2, len);
    rest = rest.subspan(2 + len);
    wire.resize(body.size() + 8);
    s.Obfuscate(body, wire);
    size_t m = g.Decode(wire, source, got);
    FUZZ_CHECK(m <= got.size());
    FUZZ_CHECK(g.Pending() <= Gecko::kMaxMessages);
    now += std::chrono::milliseconds(body.empty() ? 0 : body[0] * 10);
  }

  if (size > 0) {
    std::vector<uint8_t> pkt(in.begin(), in.end()), buf, back(size + 8);
    std::vector<size_t> lens;
    Gecko tx("fuzz", {512, 1200}), rx("fuzz", {512, 1200});
    tx.Encode(pkt, buf, lens);
    size_t at = 0, last = 0;
    for (size_t l : lens) {
      last = rx.Decode(std::span<const uint8_t>(buf.data() + at, l), "a:1", back);
      at += l;
    }
    FUZZ_CHECK(last == size && std::equal(pkt.begin(), pkt.end(), back.begin()));
  }
  return 0;
}

}  // namespace hysteria2_obfs_fuzz
