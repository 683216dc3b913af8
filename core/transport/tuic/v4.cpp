/*
 * Reads version 4 commands off a stream by running each type's Decode through ReadCommand.
 * ReadCommandHead takes two bytes so the caller can choose by TYPE, and the WithHead readers put
 * them back in front; Connect and Response are read with their heads.
 */
#include "transport/tuic/v4.hpp"

#include "net/conn/io.hpp"
#include "transport/quic/quic.hpp"
#include "transport/tuic/common.hpp"

#include <cstring>

namespace krav::transport::tuic::v4 {

namespace {

template <class T>
awaitable<Result<T>> readStream(std::span<const uint8_t> head, StreamConn& s, std::vector<uint8_t>& buf) {
  T out;
  auto st = co_await ReadCommand(s, head, buf, [&](std::span<const uint8_t> x, Error& err) { return T::Decode(x, out, err); });
  if (!st.ok()) co_return st.error();
  co_return out;
}

}  // namespace

awaitable<Result<CommandHead>> ReadCommandHead(StreamConn& s) {
  uint8_t b[2];
  if (auto st = co_await net::ReadFull(s, b); !st.ok()) co_return st.error();
  co_return CommandHead{b[0], b[1]};
}

awaitable<Result<AuthenticateCmd>> ReadAuthenticateWithHead(CommandHead head, StreamConn& s) {
  // The span handed on points at h, which stays alive in this coroutine's frame while it awaits.
  uint8_t h[2] = {head.VER, head.TYPE};
  std::vector<uint8_t> buf;
  co_return co_await readStream<AuthenticateCmd>(h, s, buf);
}

awaitable<Result<ConnectCmd>> ReadConnect(StreamConn& s) {
  std::vector<uint8_t> buf;
  co_return co_await readStream<ConnectCmd>({}, s, buf);
}

awaitable<Result<ResponseCmd>> ReadResponse(StreamConn& s) {
  std::vector<uint8_t> buf;
  co_return co_await readStream<ResponseCmd>({}, s, buf);
}

// DATA stays a view of the decoded bytes, so buf is the caller's and must stay unchanged while the
// packet is used.
awaitable<Result<PacketCmd>> ReadPacketWithHead(CommandHead head, StreamConn& s, std::vector<uint8_t>& buf) {
  uint8_t h[2] = {head.VER, head.TYPE};
  co_return co_await readStream<PacketCmd>(h, s, buf);
}

awaitable<Result<DissociateCmd>> ReadDissociateWithHead(CommandHead head, StreamConn& s) {
  uint8_t h[2] = {head.VER, head.TYPE};
  std::vector<uint8_t> buf;
  co_return co_await readStream<DissociateCmd>(h, s, buf);
}

}  // namespace krav::transport::tuic::v4
