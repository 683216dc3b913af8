// Addresses and UDP-over-TCP datagrams from arbitrary bytes: DecodeAddress,
// ReadDatagram and UoTPacketConn::ReadFrom (its buffer size from the
// input). An address that decodes
// encodes to a text that then stays the same.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/sudoku/address.hpp"

namespace sudoku_uot_fuzz {

using namespace krav;
using namespace krav::transport::sudoku;

static awaitable<void> run(std::span<const uint8_t> in, size_t piece, size_t bufSize) {
  auto a = std::make_shared<fuzzsupport::InputConn>(in, piece);
  auto addr = co_await DecodeAddress(*a);
  if (addr.ok()) {
    // Encoding normalises once (a zone is cut, a mapped address becomes
    // IPv4); after that the text is a fixed point.
    auto bytes = EncodeAddress(*addr);
    if (bytes.ok()) {
      auto once = DecodeAddressBytes(*bytes);
      FUZZ_CHECK(once.ok());
      auto again = EncodeAddress(*once);
      if (again.ok()) FUZZ_CHECK(*DecodeAddressBytes(*again) == *once);
    }
  }
  auto d = std::make_shared<fuzzsupport::InputConn>(in, piece);
  for (int i = 0; i < 1000; ++i) {
    auto dg = co_await ReadDatagram(*d);
    if (!dg.ok()) break;
  }
  auto u = NewUoTPacketConn(std::make_shared<fuzzsupport::InputConn>(in, piece));
  std::vector<uint8_t> b(bufSize);
  for (int i = 0; i < 1000; ++i) {
    auto r = co_await u->ReadFrom(b);
    if (!r.ok() && r.error().Message() != "short buffer") break;
    if (r.ok()) FUZZ_CHECK(r->first <= b.size() && r->second);
  }
}

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzzsupport::Run(run(std::span<const uint8_t>(data + 2, size - 2), data[0], size_t(data[1]) * 8));
  return 0;
}

}  // namespace sudoku_uot_fuzz
