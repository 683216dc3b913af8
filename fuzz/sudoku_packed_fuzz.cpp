// The Sudoku packed downlink: the input picks the layout, the padding, the
// read and delivery sizes and cuts its payload into writes of chosen
// lengths (so writes end in every tail, 0, 1 or 2 bytes past a triple).
// Every write read back must give the payload exactly; the raw input read
// as symbols never gives more than six bits per symbol byte.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/sudoku/packed.hpp"

#include <cstring>
#include <vector>

namespace sudoku_packed_fuzz {

using namespace krav;
using namespace krav::transport::sudoku;

int TestOneInput(const uint8_t* data, size_t size) {
  static const TablePtr tables[] = {
      *NewTableWithCustom("fuzz", "prefer_entropy", ""),
      *NewTableWithCustom("fuzz", "prefer_ascii", ""),
      *NewTableWithCustom("fuzz", "prefer_entropy", "pxvvxpvv"),
  };
  if (size < 5) return 0;
  const TablePtr& table = tables[data[0] % std::size(tables)];
  const int padding = data[1] % 101;
  const size_t readSize = 1 + data[2] % 64 * 13;
  const size_t piece = data[3];
  const size_t cut = 1 + data[4] % 40;
  std::span<const uint8_t> in(data + 5, size - 5);

  auto sink = std::make_shared<fuzzsupport::InputConn>(std::span<const uint8_t>(), 0);
  auto writer = NewPackedConn(sink, table, padding, padding);
  fuzzsupport::Run([](std::shared_ptr<PackedConn> w, std::span<const uint8_t> p, size_t cut) -> awaitable<void> {
    while (!p.empty()) {
      // Lengths cut, cut + 1, ... so that the tails vary.
      size_t n = std::min(p.size(), cut++);
      auto r = co_await w->Write(p.first(n));
      FUZZ_CHECK(r.ok() && *r == n);
      p = p.subspan(n);
    }
    FUZZ_CHECK((co_await w->Flush()).ok());
  }(writer, in, cut));
  std::vector<uint8_t> wire = sink->written;
  auto reader = NewPackedConn(std::make_shared<fuzzsupport::InputConn>(wire, piece), table, 0, 0);
  std::vector<uint8_t> got;
  fuzzsupport::Run([](std::shared_ptr<PackedConn> c, size_t n, std::vector<uint8_t>* out) -> awaitable<void> {
    *out = co_await fuzzsupport::Drain(*c, n);
  }(reader, readSize, &got));
  FUZZ_CHECK(got.size() == in.size());
  FUZZ_CHECK(in.empty() || std::memcmp(got.data(), in.data(), in.size()) == 0);

  size_t symbols = 0;
  for (uint8_t b : in) symbols += table->layout().hintTable[b];
  auto plain = NewPackedConn(std::make_shared<fuzzsupport::InputConn>(in, piece), table, 0, 0);
  std::vector<uint8_t> decoded;
  fuzzsupport::Run([](std::shared_ptr<PackedConn> c, size_t n, std::vector<uint8_t>* out) -> awaitable<void> {
    *out = co_await fuzzsupport::Drain(*c, n);
  }(plain, readSize, &decoded));
  FUZZ_CHECK(decoded.size() <= symbols * 6 / 8);
  return 0;
}

}  // namespace sudoku_packed_fuzz
