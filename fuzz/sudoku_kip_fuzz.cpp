// KIP messages read from arbitrary bytes, in pieces the input picks, each
// payload handed to both hello decoders: errors, never a crash, and a
// message that reads back must say what it read.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/sudoku/kip.hpp"

namespace sudoku_kip_fuzz {

using namespace krav;
using namespace krav::transport::sudoku;

static awaitable<void> readAll(std::shared_ptr<fuzzsupport::InputConn> in) {
  for (int i = 0; i < 1000; ++i) {
    auto m = co_await ReadKIPMessage(in.get());
    if (!m.ok()) co_return;
    auto c = DecodeKIPClientHelloPayload(m->Payload);
    FUZZ_CHECK(c.ok() == (m->Payload.size() >= 68));
    if (c.ok()) FUZZ_CHECK(c->HasTableHint == (m->Payload.size() >= 72));
    auto s = DecodeKIPServerHelloPayload(m->Payload);
    FUZZ_CHECK(s.ok() == (m->Payload.size() == 52));
    if (s.ok()) FUZZ_CHECK(s->EncodePayload() == m->Payload);
  }
}

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto in = std::make_shared<fuzzsupport::InputConn>(std::span<const uint8_t>(data + 1, size - 1), data[0]);
  fuzzsupport::Run(readAll(in));
  return 0;
}

}  // namespace sudoku_kip_fuzz
