// ConsumeHeader over arbitrary bytes: what it consumed and what stays in
// the reader are the input, in order, and a head never grows past the
// limit by more than one line.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/sudoku/httpmask.hpp"

#include <algorithm>

namespace sudoku_http_header_fuzz {

using namespace krav;
using namespace krav::transport::sudoku;

static awaitable<void> run(std::span<const uint8_t> in, size_t piece) {
  net::BufferedReader r(std::make_shared<fuzzsupport::InputConn>(in, piece));
  auto h = co_await ConsumeHeader(r);
  FUZZ_CHECK(h.consumed.size() <= in.size());
  FUZZ_CHECK(std::equal(h.consumed.begin(), h.consumed.end(), in.begin()));
  FUZZ_CHECK(h.consumed.size() <= kMaxHTTPHeader + r.Size());
  // Nothing lost: the rest of the input is still to be read after it.
  std::vector<uint8_t> all = h.consumed, b(4096);
  for (;;) {
    auto n = co_await r.Read(b);
    if (!n.ok()) break;
    all.insert(all.end(), b.begin(), b.begin() + long(*n));
  }
  FUZZ_CHECK(std::equal(all.begin(), all.end(), in.begin(), in.end()));
}

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzsupport::Run(run(std::span<const uint8_t>(data + 1, size - 1), data[0]));
  return 0;
}

}  // namespace sudoku_http_header_fuzz
