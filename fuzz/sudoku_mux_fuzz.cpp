// The multiplex session's reader over arbitrary frames, on a server
// session: it ends the session (the input ends the carrier) without a
// crash, whatever the frames open, reset or send.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/sudoku/mux.hpp"

namespace sudoku_mux_fuzz {

using namespace krav;
using namespace krav::transport::sudoku;

static awaitable<void> run(std::span<const uint8_t> in, size_t piece) {
  auto s = *NewServerSession(std::make_shared<fuzzsupport::InputConn>(in, piece),
                             SessionOptions{std::chrono::milliseconds(1)});
  for (;;) {
    auto a = co_await s->AcceptStream();
    if (!a.ok()) break;
    (void)a->stream->Close();
  }
  FUZZ_CHECK(s->IsClosed());
}

int TestOneInput(const uint8_t* data, size_t size) {
  // The session's tasks run on the runtime's own threads.
  if (size < 1) return 0;
  std::vector<uint8_t> copy(data + 1, data + size);
  RunSync(run(copy, data[0]));
  return 0;
}

}  // namespace sudoku_mux_fuzz
