// ServerHandshake over arbitrary bytes with three tables and a fixed clock:
// it ends (the input ends the stream), and a suspicious refusal hands back
// a prefix of the input, in order.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/sudoku/handshake.hpp"

#include <algorithm>

namespace sudoku_server_handshake_fuzz {

using namespace krav;
using namespace krav::transport::sudoku;

static const ProtocolConfig& config() {
  static const ProtocolConfig cfg = [] {
    ProtocolConfig c = DefaultConfig();
    c.Key = "fuzz";
    for (const char* k : {"fuzz-a", "fuzz-b"}) c.Tables.push_back(*NewTableWithCustom(k, "prefer_ascii", ""));
    c.Tables.push_back(*NewTableWithCustom("fuzz-c", "prefer_entropy", ""));
    return c;
  }();
  return cfg;
}

static awaitable<void> run(std::span<const uint8_t> in, size_t piece, bool mask) {
  ProtocolConfig cfg = config();
  cfg.DisableHTTPMask = !mask;
  static handshakeReplayProtector replay;
  auto conn = std::make_shared<fuzzsupport::InputConn>(in, piece);
  WallClock clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  auto hs = co_await ServerHandshake(conn, &cfg, clock, &replay);
  if (hs.suspicious) {
    auto got = hs.suspicious->Conn->GetBufferedAndRecorded();
    FUZZ_CHECK(got.size() <= in.size());
    FUZZ_CHECK(std::equal(got.begin(), got.end(), in.begin()));
  }
}

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzsupport::Run(run(std::span<const uint8_t>(data + 1, size - 1), data[0] & 0x7f, data[0] & 0x80));
  return 0;
}

}  // namespace sudoku_server_handshake_fuzz
