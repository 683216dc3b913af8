// The Sudoku hint reader in every layout: the input picks the layout, the
// padding, the read and delivery sizes, and a payload. The payload written
// through the codec must read back exactly, whatever the pieces; the raw
// input read as hints gives at most one byte per four hint bytes and never
// more than it could hold.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/sudoku/codec.hpp"

#include <cstring>
#include <vector>

namespace sudoku_codec_fuzz {

using namespace krav;
using namespace krav::transport::sudoku;

int TestOneInput(const uint8_t* data, size_t size) {
  static const TablePtr tables[] = {
      *NewTableWithCustom("fuzz", "prefer_entropy", ""),
      *NewTableWithCustom("fuzz", "prefer_ascii", ""),
      *NewTableWithCustom("fuzz", "prefer_entropy", "xpxvvpvv"),
      *NewTableWithCustom("fuzz", "prefer_entropy", "vvpxxpvv"),
  };
  if (size < 4) return 0;
  const TablePtr& table = tables[data[0] % std::size(tables)];
  const int padding = data[1] % 101;
  const size_t readSize = 1 + data[2] * 37;
  const size_t piece = data[3];
  std::span<const uint8_t> in(data + 4, size - 4);

  // The payload through the codec and back.
  auto sink = std::make_shared<fuzzsupport::InputConn>(std::span<const uint8_t>(), 0);
  auto writer = NewConn(sink, table, padding, padding, false);
  fuzzsupport::Run([](std::shared_ptr<transport::sudoku::Conn> w, std::span<const uint8_t> p) -> awaitable<void> {
    auto r = co_await w->Write(p);
    FUZZ_CHECK(r.ok() && *r == p.size());
  }(writer, in));
  std::vector<uint8_t> wire = sink->written;
  FUZZ_CHECK(wire.size() >= in.size() * 4 && wire.size() <= in.size() * 9 + 1);
  auto raw = std::make_shared<fuzzsupport::InputConn>(wire, piece);
  auto reader = NewConn(raw, table, 0, 0, true);
  std::vector<uint8_t> got;
  fuzzsupport::Run([](std::shared_ptr<transport::sudoku::Conn> c, size_t n, std::vector<uint8_t>* out) -> awaitable<void> {
    *out = co_await fuzzsupport::Drain(*c, n);
  }(reader, readSize, &got));
  FUZZ_CHECK(got.size() == in.size());
  FUZZ_CHECK(in.empty() || std::memcmp(got.data(), in.data(), in.size()) == 0);
  FUZZ_CHECK(reader->GetBufferedAndRecorded() == wire);

  // The raw input as hints.
  size_t hints = 0;
  for (uint8_t b : in) hints += table->layout().hintTable[b];
  auto garbage = std::make_shared<fuzzsupport::InputConn>(in, piece);
  auto plain = NewConn(garbage, table, 0, 0, false);
  std::vector<uint8_t> decoded;
  fuzzsupport::Run([](std::shared_ptr<transport::sudoku::Conn> c, size_t n, std::vector<uint8_t>* out) -> awaitable<void> {
    *out = co_await fuzzsupport::Drain(*c, n);
  }(plain, readSize, &decoded));
  FUZZ_CHECK(decoded.size() <= hints / 4);
  return 0;
}

}  // namespace sudoku_codec_fuzz
