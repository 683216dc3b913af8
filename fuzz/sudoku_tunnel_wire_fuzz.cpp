// The tunnel server's request head reader, its chunked and sized body
// readers and the poll upload decoder over arbitrary bytes: nothing the head
// reader took is lost (its record, what it buffered and the rest of the
// input are the input), a body never gives more than it may, a chunked one
// gives the same whatever pieces the network cuts it into, and no input
// crashes.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/sudoku/tunnel/wire.hpp"

#include <algorithm>

namespace sudoku_tunnel_wire_fuzz {

using namespace krav;
using namespace krav::transport::sudoku::tunnel;

static awaitable<void> run(std::span<const uint8_t> in, uint8_t ctl) {
  const size_t piece = ctl & 15;
  auto conn = std::make_shared<fuzzsupport::InputConn>(in, piece);
  net::BufferedReader r(conn, 4096);
  auto h = co_await readHTTPHeader(r);
  FUZZ_CHECK(h.head.has_value() != bool(h.err));
  FUZZ_CHECK(h.consumed.size() <= kMaxTunnelHead + 4096);
  std::vector<uint8_t> all = h.consumed;
  all.insert(all.end(), h.buffered.begin(), h.buffered.end());
  r.DiscardBuffered(r.Buffered());
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto n = co_await conn->Read(b);
    if (!n.ok()) break;
    all.insert(all.end(), b.begin(), b.begin() + long(*n));
  }
  FUZZ_CHECK(std::equal(all.begin(), all.end(), in.begin(), in.end()));

  // The same bytes as a body: chunked, or sized by the first byte.
  httpRequestHeader head;
  if (ctl & 16) head.headers["transfer-encoding"] = "chunked";
  else if (ctl & 32) head.headers["content-length"] = std::to_string(ctl >> 6);
  auto body = newRequestBodyReader(std::make_shared<fuzzsupport::InputConn>(in, piece), head);
  FUZZ_CHECK(body.ok());
  auto got = co_await readBodyLimited(**body, 1 << 16);
  if (got.ok()) {
    FUZZ_CHECK(got->size() <= in.size());
    if (ctl & 32 && !(ctl & 16)) FUZZ_CHECK(got->size() <= size_t(ctl >> 6));
  }
  if (ctl & 16) {
    // Read a byte at a time, the body never has a chunk head buffered
    // whole: the chunks a read takes from the buffer must give the same
    // bytes and the same end.
    auto slow = newRequestBodyReader(std::make_shared<fuzzsupport::InputConn>(in, 1), head);
    FUZZ_CHECK(slow.ok());
    auto want = co_await readBodyLimited(**slow, 1 << 16);
    FUZZ_CHECK(want.ok() == got.ok());
    if (want.ok()) FUZZ_CHECK(*want == *got);
    else FUZZ_CHECK(want.error().Message() == got.error().Message());
  }

  auto up = decodePollUpload(in);
  size_t total = 0;
  for (const auto& p : up.pieces) total += p.size();
  FUZZ_CHECK(total <= in.size());
}

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzsupport::Run(run(std::span<const uint8_t>(data + 1, size - 1), data[0]));
  return 0;
}

}  // namespace sudoku_tunnel_wire_fuzz
