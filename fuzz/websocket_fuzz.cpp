// Random bytes as what a WebSocket peer sends: frames read on the client and
// the server side (masked or not, control frames, continuation frames,
// lengths up to 64 bits), the upgrade answer a client checks and the
// upgrade request a server reads.
#include "net/conn/buffered_conn.hpp"
#include "stream_input.hpp"
#include "transport/ws/ws.hpp"

#include <string_view>

using namespace krav;
using fuzzing::InputConn;

namespace {

awaitable<void> ReadFrames(std::shared_ptr<transport::ws::websocketConn> c, size_t cap) {
  std::vector<uint8_t> buf(cap);
  size_t total = 0;
  for (int i = 0; i < 10000; ++i) {
    auto n = co_await c->Read(buf);
    if (!n.ok()) break;
    FUZZ_CHECK(*n <= buf.size());
    total += *n;
  }
  (void)total;
}

awaitable<void> ReadRequest(std::shared_ptr<InputConn> in) {
  auto bc = net::NewBufferedConn(in);
  auto req = co_await transport::ws::ReadUpgradeRequest(*bc);
  if (!req.ok()) co_return;
  (void)transport::ws::IsV2rayHttpUpdate(*req);
  auto s = co_await transport::ws::StreamUpgradedWebsocketConn(bc, *req);
  if (!s.ok()) co_return;
  std::vector<uint8_t> buf(512);
  for (int i = 0; i < 1000; ++i)
    if (!(co_await (*s)->Read(buf)).ok()) break;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  uint8_t cut = data[0];
  for (bool server : {false, true}) {
    auto conn = std::make_shared<InputConn>(in, cut);
    auto ws = std::make_shared<transport::ws::websocketConn>(conn, server);
    fuzzing::Run(ReadFrames(ws, (cut & 0x3f) + 1));
  }
  std::string_view head(reinterpret_cast<const char*>(in.data()), in.size());
  auto st = transport::ws::detail::CheckUpgradeAnswer(head, cut & 1, "dGhlIHNhbXBsZSBub25jZQ==");
  if (!st.ok()) FUZZ_CHECK(!st.error().Message().empty());
  fuzzing::Run(ReadRequest(std::make_shared<InputConn>(in, cut)));
  return 0;
}
