/*
 * Reads a client's request and its UDP packets off the stream, field by field in wire order. Each
 * read takes exactly the bytes of its field, so the stream is left at the payload or the next
 * packet.
 */
#include "transport/trojan/server.hpp"

#include "net/conn/io.hpp"
#include "transport/trojan/constants.hpp"

#include <array>

namespace krav::transport::trojan {

awaitable<Result<ServerRequest>> ReadServerRequest(StreamConn& c, bool inMux) {
  auto cmd = co_await socks5::ReadByte(c);
  if (!cmd.ok()) co_return cmd.error();
  if (*cmd != kCommandConnect && *cmd != kCommandUDP && *cmd != kCommandMux)
    co_return Error::New("unknown command");
  auto target = co_await socks5::ReadAddr0(c);
  if (!target.ok()) co_return target.error();
  if (!inMux) {
    std::array<uint8_t, 2> crlf{};
    if (auto st = co_await net::ReadFull(c, crlf); !st.ok()) co_return st.error();
  }
  co_return ServerRequest{*cmd, std::move(*target)};
}

awaitable<Result<ServerPacket>> ReadServerPacket(StreamConn& c) {
  auto addr = co_await socks5::ReadAddr0(c);
  if (!addr.ok()) co_return wrapf(addr.error(), "parse addr error: {}", addr.error());
  // The 2-byte length and the separator come in a single read; only the first two bytes are used.
  std::array<uint8_t, 4> head{};
  if (auto st = co_await net::ReadFull(c, head); !st.ok()) co_return st.error();
  size_t n = size_t(head[0]) << 8 | head[1];
  // Checked before the resize, so a length field cannot make the payload buffer grow past the
  // limit.
  if (n > kMaxPacketPayload) co_return Error::New("packet invalid");
  ServerPacket p;
  p.target = std::move(*addr);
  p.payload.resize(n);
  if (n > 0)
    if (auto st = co_await net::ReadFull(c, p.payload); !st.ok()) co_return st.error();
  co_return p;
}

}  // namespace krav::transport::trojan
