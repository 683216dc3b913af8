// The Sudoku record reader: the input picks the cipher, the read and
// delivery sizes and a damage, and gives a list of chunks that a writer
// seals as records. The reader must give back exactly a prefix of the
// plaintext (all of it when nothing was damaged). The raw input read as
// records (length, position checks, open) must end in an error, never in
// bytes: nobody sealed them.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/sudoku/record.hpp"

#include <cstring>
#include <vector>

namespace sudoku_record_fuzz {

using namespace krav;
using namespace krav::transport::sudoku;

int TestOneInput(const uint8_t* data, size_t size) {
  static const char* methods[] = {"chacha20-poly1305", "aes-128-gcm"};
  static const std::vector<uint8_t> k1(32, 1), k2(32, 2);
  if (size < 4) return 0;
  const char* method = methods[data[0] & 1];
  const bool damage = data[0] & 0x80;
  const size_t readSize = 1 + data[1] * 97;
  const size_t piece = data[2];
  const uint8_t where = data[3];
  std::span<const uint8_t> in(data + 4, size - 4);

  auto sink = std::make_shared<fuzzsupport::InputConn>(std::span<const uint8_t>(), 0);
  auto writer = *NewRecordConn(sink, method, k1, k2);
  std::vector<uint8_t> want;
  fuzzsupport::Run([](RecordConnPtr w, std::span<const uint8_t> p, std::vector<uint8_t>* want) -> awaitable<void> {
    // Chunks: one length byte (times 3), then that many bytes.
    while (!p.empty()) {
      size_t n = std::min(p.size() - 1, size_t(p[0]) * 3);
      auto chunk = p.subspan(1, n);
      auto r = co_await w->Write(chunk);
      FUZZ_CHECK(r.ok());
      want->insert(want->end(), chunk.begin(), chunk.end());
      p = p.subspan(1 + n);
    }
  }(writer, in, &want));
  std::vector<uint8_t> wire = sink->written;
  if (damage && !wire.empty()) {
    if (where & 1)
      wire.resize(wire.size() - std::min<size_t>(where, wire.size()));
    else
      wire[where * 7 % wire.size()] ^= 0x20;
  }
  auto reader = *NewRecordConn(std::make_shared<fuzzsupport::InputConn>(wire, piece), method, k2, k1);
  std::vector<uint8_t> got;
  fuzzsupport::Run([](RecordConnPtr c, size_t n, std::vector<uint8_t>* out) -> awaitable<void> {
    *out = co_await fuzzsupport::Drain(*c, n);
  }(reader, readSize, &got));
  FUZZ_CHECK(got.size() <= want.size());
  FUZZ_CHECK(got.empty() || std::memcmp(got.data(), want.data(), got.size()) == 0);
  if (!damage) FUZZ_CHECK(got.size() == want.size());

  auto raw = *NewRecordConn(std::make_shared<fuzzsupport::InputConn>(in, piece), method, k2, k1);
  std::vector<uint8_t> opened;
  fuzzsupport::Run([](RecordConnPtr c, size_t n, std::vector<uint8_t>* out) -> awaitable<void> {
    *out = co_await fuzzsupport::Drain(*c, n);
  }(raw, readSize, &opened));
  FUZZ_CHECK(opened.empty());
  return 0;
}

}  // namespace sudoku_record_fuzz
