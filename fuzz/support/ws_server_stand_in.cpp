// The WebSocket server side for the fuzz build: the request head is read
// and parsed as the transport does, the 101 is written, and the stream is
// handed on without framing (the transport's client pulls in the TLS stack,
// which stays out of the fuzz build).
#include "transport/ws/ws.hpp"

namespace krav::transport::ws {

awaitable<Result<UpgradeRequest>> ReadUpgradeRequest(net::BufferedConn& conn) {
  std::string head;
  for (;;) {
    auto b = co_await conn.ReadByte();
    if (!b.ok()) co_return b.error();
    head.push_back(char(*b));
    if (head.size() > kMaxHeadSize) co_return Error::New("http: header too large");
    if (head.ends_with("\n\r\n") || head.ends_with("\n\n")) break;
  }
  co_return ParseUpgradeRequest(head);
}

awaitable<Result<StreamConnPtr>> StreamUpgradedWebsocketConn(net::BufferedConnPtr conn, const UpgradeRequest&,
                                                             const ResponseHeaders* extra) {
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\n";
  if (extra)
    for (const auto& [name, value] : *extra) answer += name + ": " + value + "\r\n";
  answer += "\r\n";
  auto w = co_await conn->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
  if (!w.ok()) co_return w.error();
  co_return StreamConnPtr(conn);
}

}  // namespace krav::transport::ws
