// The tunnel server's HandleConn over arbitrary bytes, with and without a
// key, in every mode, with and without pass-through on refusal and an early
// hook: a connection handed back replays exactly what the client sent (a
// refused authorize may replay nothing), a tunnel end reads and closes, and
// no input crashes. The clock is fixed, so signed inputs in the corpus stay
// valid.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/sudoku/tunnel/server.hpp"

#include <algorithm>

namespace sudoku_tunnel_server_fuzz {

using namespace krav;
using namespace krav::transport::sudoku::tunnel;
using namespace std::chrono_literals;

static awaitable<void> run(std::span<const uint8_t> in, uint8_t ctl) {
  static const char* const modes[] = {"stream", "poll", "ws", "auto"};
  TunnelServerSettings st;
  st.Mode = modes[ctl & 3];
  if (ctl & 4) st.AuthKey = "sudoku";
  st.PassThroughOnReject = (ctl & 8) != 0;
  st.PullReadTimeout = 1ms;
  st.SessionTTL = 1ms;
  if (ctl & 16) {
    st.EarlyHandshake = TunnelServerEarlyHandshake{[](std::span<const uint8_t> p) -> Result<PreparedServerEarlyHandshake> {
      if (!p.empty() && p[0] == 0xff) return errorf("refused");
      PreparedServerEarlyHandshake h;
      h.ResponsePayload.assign(p.begin(), p.end());
      h.WrapConn = [](StreamConnPtr c) -> Result<StreamConnPtr> { return c; };
      return h;
    }};
  }
  auto server = NewTunnelServer(std::move(st));
  server->now = [] { return tunnelClock::time_point(std::chrono::seconds(1700000000)); };
  auto conn = std::make_shared<fuzzsupport::InputConn>(in, size_t(ctl >> 5) * 3);
  auto r = co_await server->HandleConn(conn);
  if (r.outcome == HandleOutcome::PassThrough) {
    FUZZ_CHECK(r.conn != nullptr);
    auto pre = std::dynamic_pointer_cast<preBufferedConn>(r.conn);
    FUZZ_CHECK(pre != nullptr);
    auto all = co_await fuzzsupport::Drain(*r.conn, 4096);
    FUZZ_CHECK(all.size() <= in.size());
    FUZZ_CHECK(std::equal(all.begin(), all.end(), in.end() - long(all.size())));
    if (!pre->IsHTTPMaskRejected()) FUZZ_CHECK(all.size() == in.size());
    (void)r.conn->Close();
  } else if (r.outcome == HandleOutcome::Tunnel) {
    FUZZ_CHECK(r.conn != nullptr);
    // A session's end would wait for pushes that never come; the other
    // tunnels (a request body, a WebSocket stream) read the input's rest.
    if (server->SessionCount() == 0) (void)co_await fuzzsupport::Drain(*r.conn, 4096, 64);
    (void)r.conn->Close();
  } else {
    FUZZ_CHECK(r.conn == nullptr);
  }
  FUZZ_CHECK(server->SessionCount() <= 1);
}

int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzsupport::Run(run(std::span<const uint8_t>(data + 1, size - 1), data[0]));
  return 0;
}

}  // namespace sudoku_tunnel_server_fuzz
