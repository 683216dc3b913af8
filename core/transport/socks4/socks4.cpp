/*
 * Takes a client through the opening exchange of SOCKS4 or 4a and hands back what it asked for.
 * ServerHandshake reads the fixed 8-byte request, then the NUL-terminated fields through
 * readUntilNull, and once the request is whole it writes one reply. The reads take exactly the
 * request's bytes, so what follows stays in the stream for the caller.
 */
#include "transport/socks4/socks4.hpp"

#include "common/netip.hpp"
#include "net/conn/io.hpp"

#include <array>

namespace krav::transport::socks4 {

namespace {

constexpr uint8_t kSocks4Version = 4;
constexpr uint8_t kGranted = 90;
constexpr uint8_t kRejectedIdentd = 93;
constexpr size_t kMaxField = 256;

// A NUL-terminated field of at most 256 bytes, read byte by byte so that
// nothing after it is consumed.
awaitable<Result<std::string>> readUntilNull(StreamConn& conn) {
  std::string out;
  for (;;) {
    uint8_t b = 0;
    auto st = co_await net::ReadFull(conn, std::span<uint8_t>(&b, 1));
    if (!st.ok()) co_return st.error();
    if (b == 0) co_return out;
    // The NUL test comes first, so a field of exactly 256 bytes still passes; a 257th byte that is
    // not NUL fails.
    if (out.size() >= kMaxField) co_return Error::New("readUntilNull: data too long");
    out.push_back(char(b));
  }
}

}  // namespace

awaitable<ServerHandshakeResult> ServerHandshake(StreamConn& conn,
                                                 component::auth::AuthenticatorPtr authenticator) {
  ServerHandshakeResult r;
  std::array<uint8_t, 8> req{};
  auto st = co_await net::ReadFull(conn, req);
  if (!st.ok()) {
    r.err = st.error();
    co_return r;
  }
  if (req[0] != kSocks4Version) {
    r.err = Error::New("version code mismatched");
    co_return r;
  }
  r.command = req[1];
  if (r.command != CmdConnect) {
    r.err = Error::New("command not supported");
    co_return r;
  }
  auto user = co_await readUntilNull(conn);
  if (!user.ok()) {
    r.err = user.error();
    co_return r;
  }
  r.user = std::move(*user);

  // The port is big-endian: 0x1F 0x90 gives 8080.
  uint16_t port = uint16_t(req[2]) << 8 | req[3];
  std::string host;
  // 0.0.0.x with x not 0 marks a 4a request: the host name follows.
  if (req[4] == 0 && req[5] == 0 && req[6] == 0 && req[7] != 0) {
    auto name = co_await readUntilNull(conn);
    if (!name.ok()) {
      r.err = name.error();
      co_return r;
    }
    host = std::move(*name);
  }
  if (host.empty()) host = IpAddr::FromBytes(req.data() + 4, 4).String();
  r.target = JoinHostPort(host, port);

  uint8_t code = kGranted;
  // Without an authenticator, any user id is granted.
  if (authenticator && !authenticator->Verify(r.user, "")) code = kRejectedIdentd;
  const std::array<uint8_t, 8> reply{0, code, req[2], req[3], req[4], req[5], req[6], req[7]};
  auto w = co_await conn.Write(reply);
  // A refusal outranks a failed write, so the caller sees why the client was turned away.
  if (code != kGranted) {
    r.err = Error::New("request rejected because the client program and identd report different user-ids");
  } else if (!w.ok()) {
    r.err = w.error();
  }
  co_return r;
}

}  // namespace krav::transport::socks4
