/*
 * Speaks both ends of the SOCKS5 opening exchange and converts addresses between wire bytes, text
 * and address objects. Both handshakes run strictly in order and read exactly the bytes each step
 * needs, so on success the stream stands at the first relayed byte. Addresses come off the stream
 * through ReadAddr and are kept in an Addr in wire layout. AddrLen is the common bounds rule: code
 * that takes held wire bytes apart gets the length from it and compares that with the bytes
 * present before indexing. Refusals travel as Error values, which SocksError builds and
 * SocksErrorCode turns back into a code.
 */
#include "transport/socks5/socks5.hpp"

#include "net/conn/io.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace krav::transport::socks5 {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodUserPass = 0x02;
constexpr uint8_t kMethodNoAcceptable = 0xFF;
constexpr uint8_t kAuthVersion = 1;

// Reply codes of a refused request (RFC 1928, section 6).
constexpr uint8_t kReplyGeneralFailure = 1;
constexpr uint8_t kReplyNotAllowed = 2;
constexpr uint8_t kReplyHostUnreachable = 4;
constexpr uint8_t kReplyCommandNotSupported = 7;
constexpr uint8_t kReplyAddressNotSupported = 8;

// Ties a code to one shared Error, so that SocksError, SocksErrorCode and the public accessors for
// codes 7 and 8 all start from the same object.
struct CodeRep {
  uint8_t code;
  Error err;
};

const CodeRep& Code7() {
  static const CodeRep r{7, Error::New("SOCKS error: 7")};
  return r;
}
const CodeRep& Code8() {
  static const CodeRep r{8, Error::New("SOCKS error: 8")};
  return r;
}

// Length of a whole address from its first bytes; 0 for an unknown type.
size_t AddrLen(std::span<const uint8_t> a) {
  // The length is what the bytes announce, not what is present, so callers must still compare it
  // with the view's size.
  if (a.empty()) return 0;
  switch (a[0]) {
    case AtypIPv4: return 7;
    case AtypIPv6: return 19;
    // Type, length byte, name and two port bytes: an 11-byte name gives 15. Without the length
    // byte the result is 0, which callers treat like an unknown type.
    case AtypDomainName: return a.size() < 2 ? 0 : size_t(a[1]) + 4;
    default: return 0;
  }
}

// Drops the byte count, so that the handshakes can keep one Status variable for reads and writes
// alike.
awaitable<Status> Write(StreamConn& conn, std::span<const uint8_t> b) {
  auto n = co_await conn.Write(b);
  if (!n.ok()) co_return n.error();
  co_return Status();
}

void PutPort(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
}

Addr FromIp(const IpAddr& ip, uint16_t port) {
  std::vector<uint8_t> out;
  if (ip.Is4() || ip.Is4In6()) {
    out.reserve(7);
    out.push_back(AtypIPv4);
    auto b = ip.Unmap().As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.reserve(19);
    out.push_back(AtypIPv6);
    auto b = ip.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
  PutPort(out, port);
  return Addr(std::move(out));
}

// The Error is allocated once and never destroyed, so the reference stays valid even while static
// objects are torn down at exit. The other named errors built with new work the same way.
const Error& ErrVersion() {
  static const Error& e = *new Error(Error::New("SOCKS version error"));
  return e;
}

const Error& ErrNoAcceptableMethod() {
  static const Error& e = *new Error(Error::New("SOCKS no acceptable methods"));
  return e;
}

// A refusal of the request: the code and an all-zero IPv4 bound address.
awaitable<Status> WriteFailure(StreamConn& conn, uint8_t code) {
  const uint8_t reply[] = {kVersion, code, 0, AtypIPv4, 0, 0, 0, 0, 0, 0};
  co_return co_await Write(conn, reply);
}

}  // namespace

// Codes 7 and 8 come from the shared objects; any other code gets a new Error that carries its
// number only in the text.
Error SocksError(uint8_t code) {
  if (code == 7) return Code7().err;
  if (code == 8) return Code8().err;
  return Error::New(fmt::format("SOCKS error: {}", code));
}

// Tries the two shared errors first, then reads the number back out of the message: "SOCKS error:
// 4" gives 4.
std::optional<uint8_t> SocksErrorCode(const Error& err) {
  if (!err) return std::nullopt;
  if (err.Is(Code7().err)) return 7;
  if (err.Is(Code8().err)) return 8;
  const std::string& m = err.Message();
  constexpr std::string_view prefix = "SOCKS error: ";
  if (m.rfind(prefix, 0) != 0) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(m.data() + prefix.size(), m.data() + m.size(), v);
  // The number must fill the rest of the message and fit a byte, so "SOCKS error: 4x" and "SOCKS
  // error: 300" both give nullopt.
  if (ec != std::errc() || p != m.data() + m.size() || v > 255) return std::nullopt;
  return uint8_t(v);
}

const Error& ErrCommandNotSupported() { return Code7().err; }
const Error& ErrAddressNotSupported() { return Code8().err; }

const Error& ErrAuth() {
  static const Error& e = *new Error(Error::New("auth failed"));
  return e;
}

std::string AddrString(std::span<const uint8_t> a) {
  size_t len = AddrLen(a);
  if (len == 0 || a.size() < len) return "";
  // The port is the last two bytes whatever the type, high byte first: 0x01 0xBB gives 443.
  uint16_t port = uint16_t(a[len - 2]) << 8 | a[len - 1];
  std::string host;
  switch (a[0]) {
    case AtypIPv4: host = IpAddr::FromBytes(a.data() + 1, 4).String(); break;
    case AtypIPv6: host = IpAddr::FromBytes(a.data() + 1, 16).String(); break;
    // Only a domain name can get here, because AddrLen has already given 0 for unknown types. The
    // name starts after the type and length bytes and has no terminator, so its length must be
    // passed along.
    default: host.assign(reinterpret_cast<const char*>(a.data() + 2), a[1]); break;
  }
  return JoinHostPort(host, port);
}

std::string Addr::String() const { return AddrString(bytes_); }

// A truncated or unknown address gives an empty host, and Port gives 0 for the same bytes, so
// neither reads past the end.
std::string Addr::Host() const {
  size_t len = AddrLen(bytes_);
  if (len == 0 || bytes_.size() < len) return "";
  switch (bytes_[0]) {
    case AtypIPv4: return IpAddr::FromBytes(bytes_.data() + 1, 4).String();
    case AtypIPv6: return IpAddr::FromBytes(bytes_.data() + 1, 16).String();
    default: return std::string(reinterpret_cast<const char*>(bytes_.data() + 2), bytes_[1]);
  }
}

uint16_t Addr::Port() const {
  size_t len = AddrLen(bytes_);
  if (len == 0 || bytes_.size() < len) return 0;
  return uint16_t(bytes_[len - 2]) << 8 | bytes_[len - 1];
}

// Bytes that do not hold a whole address give a default SocksAddr instead of an error, so callers
// have to check for that.
SocksAddr ToSocksAddr(std::span<const uint8_t> a, std::string network) {
  size_t len = AddrLen(a);
  if (len == 0 || a.size() < len) return SocksAddr();
  uint16_t port = uint16_t(a[len - 2]) << 8 | a[len - 1];
  switch (a[0]) {
    case AtypIPv4: return SocksAddr(IpAddr::FromBytes(a.data() + 1, 4), port, std::move(network));
    case AtypIPv6: return SocksAddr(IpAddr::FromBytes(a.data() + 1, 16), port, std::move(network));
    default:
      return SocksAddr::FromHost(std::string_view(reinterpret_cast<const char*>(a.data() + 2), a[1]), port,
                                 std::move(network));
  }
}

namespace {

// What a CONNECT cannot be dialled to: port 0 (not allowed, 2), and a name
// that is empty or holds bytes no host name may hold, a NUL above all
// (host unreachable, 4).
Error CheckConnectTarget(std::span<const uint8_t> a) {
  // The checks run in order and the first that fails picks the reply code: a target with port 0
  // and a bad name is answered with 2, not 4.
  size_t len = AddrLen(a);
  if (len == 0 || a.size() < len) return SocksError(kReplyAddressNotSupported);
  if ((uint16_t(a[len - 2]) << 8 | a[len - 1]) == 0) return SocksError(kReplyNotAllowed);
  if (a[0] == AtypDomainName && !IsHostName(std::string_view(reinterpret_cast<const char*>(a.data() + 2), a[1])))
    return SocksError(kReplyHostUnreachable);
  return Error();
}

}  // namespace

awaitable<Result<uint8_t>> ReadByte(StreamConn& conn) {
  uint8_t b = 0;
  auto st = co_await net::ReadFull(conn, std::span<uint8_t>(&b, 1));
  if (!st.ok()) co_return st.error();
  co_return b;
}

awaitable<Result<std::span<uint8_t>>> ReadAddr(StreamConn& conn, std::span<uint8_t> buf) {
  // 259 bytes hold the longest name (255 + 4), so with this one check up front none of the
  // subspans below can leave buf.
  if (buf.size() < MaxAddrLen) co_return Error::New("short buffer");
  auto st = co_await net::ReadFull(conn, buf.subspan(0, 1));
  if (!st.ok()) co_return st.error();
  size_t len = 0;
  switch (buf[0]) {
    case AtypIPv4:
      len = 7;
      st = co_await net::ReadFull(conn, buf.subspan(1, 6));
      break;
    case AtypIPv6:
      len = 19;
      st = co_await net::ReadFull(conn, buf.subspan(1, 18));
      break;
    case AtypDomainName:
      st = co_await net::ReadFull(conn, buf.subspan(1, 1));
      if (!st.ok()) co_return st.error();
      // The length byte decides how much is still to come: the name and two port bytes. Reading
      // more would swallow bytes that belong to whatever follows the address.
      len = size_t(buf[1]) + 4;
      st = co_await net::ReadFull(conn, buf.subspan(2, size_t(buf[1]) + 2));
      break;
    default:
      co_return ErrAddressNotSupported();
  }
  // Catches a failed last read of each branch above; until then len is only what was announced.
  if (!st.ok()) co_return st.error();
  co_return buf.subspan(0, len);
}

// Reads the type, and for a name its length, before allocating, so that the vector can have
// exactly the final size. The bytes already consumed are then put back at the front.
awaitable<Result<Addr>> ReadAddr0(StreamConn& conn) {
  auto atyp = co_await ReadByte(conn);
  if (!atyp.ok()) co_return atyp.error();
  std::vector<uint8_t> out;
  switch (*atyp) {
    case AtypIPv4: out.resize(7); break;
    case AtypIPv6: out.resize(19); break;
    case AtypDomainName: {
      auto l = co_await ReadByte(conn);
      if (!l.ok()) co_return l.error();
      out.resize(size_t(*l) + 4);
      out[1] = *l;
      auto st = co_await net::ReadFull(conn, std::span<uint8_t>(out).subspan(2));
      if (!st.ok()) co_return st.error();
      out[0] = *atyp;
      co_return Addr(std::move(out));
    }
    default:
      co_return ErrAddressNotSupported();
  }
  out[0] = *atyp;
  auto st = co_await net::ReadFull(conn, std::span<uint8_t>(out).subspan(1));
  if (!st.ok()) co_return st.error();
  co_return Addr(std::move(out));
}

awaitable<ServerHandshakeResult> ServerHandshake(StreamConn& conn,
                                                 component::auth::AuthenticatorPtr authenticator,
                                                 BeforeReply beforeReply) {
  // Filled in step by step, so that a failure at a later step still returns the user, command and
  // target read before it.
  ServerHandshakeResult r;
  std::array<uint8_t, MaxAddrLen> buf{};
  // Moves r out, so each call has to be the handshake's last act, directly under co_return.
  auto fail = [&r](Error e) {
    r.err = std::move(e);
    return std::move(r);
  };

  // Greeting: version and the offered methods.
  auto st = co_await net::ReadFull(conn, std::span<uint8_t>(buf).subspan(0, 2));
  if (!st.ok()) co_return fail(st.error());
  if (buf[0] != kVersion) co_return fail(ErrVersion());
  size_t nmethods = buf[1];
  // Overwrites buf from the start, so buf[0] below is the first offered method and no longer the
  // version.
  st = co_await net::ReadFull(conn, std::span<uint8_t>(buf).subspan(0, nmethods));
  if (!st.ok()) co_return fail(st.error());
  // A view into buf, not a copy: offers may be asked only until the next read reuses the buffer.
  std::span<const uint8_t> offered(buf.data(), nmethods);
  auto offers = [offered](uint8_t method) { return std::find(offered.begin(), offered.end(), method) != offered.end(); };
  // A client that offers nothing but user name and password gets asked for
  // them even by a server without users, and any pair passes.
  if (nmethods == 1 && buf[0] == kMethodUserPass && !authenticator) authenticator = component::auth::alwaysValid();
  // RFC 1928: a client that offers none of the methods we take is told so.
  if (!offers(authenticator ? kMethodUserPass : kMethodNone)) {
    static constexpr uint8_t kNoAcceptable[] = {kVersion, kMethodNoAcceptable};
    (void)co_await Write(conn, kNoAcceptable);
    co_return fail(ErrNoAcceptableMethod());
  }

  // From here on, authenticator decides the method. It may have been set just above for a client
  // that offers only user name and password, and such a client takes the else branch.
  if (!authenticator) {
    const uint8_t reply[] = {kVersion, kMethodNone};
    st = co_await Write(conn, reply);
    if (!st.ok()) co_return fail(st.error());
  } else {
    const uint8_t reply[] = {kVersion, kMethodUserPass};
    st = co_await Write(conn, reply);
    if (!st.ok()) co_return fail(st.error());
    static constexpr uint8_t kRefused[] = {kAuthVersion, 1};
    st = co_await net::ReadFull(conn, std::span<uint8_t>(buf).subspan(0, 2));
    if (!st.ok()) co_return fail(st.error());
    size_t ulen = buf[1];
    if (ulen == 0) {
      (void)co_await Write(conn, kRefused);
      co_return fail(ErrAuth());
    }
    st = co_await net::ReadFull(conn, std::span<uint8_t>(buf).subspan(0, ulen));
    if (!st.ok()) co_return fail(st.error());
    // The name is copied out before the password is read over it in the same buffer.
    r.user.assign(reinterpret_cast<const char*>(buf.data()), ulen);
    auto plen = co_await ReadByte(conn);
    if (!plen.ok()) co_return fail(plen.error());
    if (*plen == 0) {
      (void)co_await Write(conn, kRefused);
      co_return fail(ErrAuth());
    }
    st = co_await net::ReadFull(conn, std::span<uint8_t>(buf).subspan(0, *plen));
    if (!st.ok()) co_return fail(st.error());
    // This view of the password lives in buf and holds only until the request is read below, so
    // Verify must run before that.
    std::string_view pass(reinterpret_cast<const char*>(buf.data()), *plen);
    if (!authenticator->Verify(r.user, pass)) {
      (void)co_await Write(conn, kRefused);
      co_return fail(ErrAuth());
    }
    static constexpr uint8_t kAccepted[] = {kAuthVersion, 0};
    st = co_await Write(conn, kAccepted);
    if (!st.ok()) co_return fail(st.error());
  }

  // Request: version, command, reserved, then the target.
  st = co_await net::ReadFull(conn, std::span<uint8_t>(buf).subspan(0, 3));
  if (!st.ok()) co_return fail(st.error());
  if (buf[0] != kVersion) {
    (void)co_await WriteFailure(conn, kReplyGeneralFailure);
    co_return fail(ErrVersion());
  }
  r.command = buf[1];
  // The address is read before the command is judged, so a request with both an unknown command
  // and an unknown address type is answered with 8, not 7.
  auto target = co_await ReadAddr(conn, buf);
  if (!target.ok()) {
    // Only an unknown type is answered; when the read itself failed, the error just goes back to
    // the caller.
    if (target.error().Is(ErrAddressNotSupported())) (void)co_await WriteFailure(conn, kReplyAddressNotSupported);
    co_return fail(target.error());
  }
  // The target is copied because ReadAddr returned a view into buf.
  r.target = Addr(std::vector<uint8_t>(target->begin(), target->end()));

  if (r.command != CmdConnect && r.command != CmdUDPAssociate) {
    (void)co_await WriteFailure(conn, kReplyCommandNotSupported);
    co_return fail(ErrCommandNotSupported());
  }
  // A CONNECT must name something that can be dialled; an association's
  // address may well be all zeros (the client does not know its own yet).
  if (r.command == CmdConnect) {
    // CheckConnectTarget returns only errors made by SocksError (2, 4 or 8), so SocksErrorCode
    // always finds a code for the reply and the dereference holds.
    if (Error bad = CheckConnectTarget(r.target.Bytes())) {
      (void)co_await WriteFailure(conn, *SocksErrorCode(bad));
      co_return fail(bad);
    }
  }
  auto local = ParseAddrToSocksAddr(conn.LocalAddr());
  if (!local) co_return fail(ErrAddressNotSupported());
  std::vector<uint8_t> reply{kVersion, 0, 0};
  reply.insert(reply.end(), local->Bytes().begin(), local->Bytes().end());
  // The hook sees user, command and target complete. The write after it can still fail, so
  // whatever the hook registers must be undone by the caller when err is set.
  if (beforeReply) beforeReply(r);
  st = co_await Write(conn, reply);
  if (!st.ok()) co_return fail(st.error());
  co_return std::move(r);
}

awaitable<Result<Addr>> ClientHandshake(StreamConn& conn, const Addr& target, uint8_t command,
                                        const std::optional<User>& user) {
  std::array<uint8_t, MaxAddrLen> buf{};
  // Exactly one method is offered: user name and password when a user is given, otherwise none.
  const uint8_t greeting[] = {kVersion, 1, user ? kMethodUserPass : kMethodNone};
  auto st = co_await Write(conn, greeting);
  if (!st.ok()) co_return st.error();
  st = co_await net::ReadFull(conn, std::span<uint8_t>(buf).subspan(0, 2));
  if (!st.ok()) co_return st.error();
  if (buf[0] != kVersion) co_return ErrVersion();

  if (buf[1] == kMethodUserPass) {
    // The server picked a method that was not offered, and there are no credentials to send.
    if (!user) co_return ErrAuth();
    // Each length travels in a single byte, so a longer value would be cut by the cast and garble
    // the message.
    if (user->Username.size() > 255 || user->Password.size() > 255)
      co_return Error::New("user name or password longer than 255 bytes");
    std::vector<uint8_t> auth;
    auth.reserve(3 + user->Username.size() + user->Password.size());
    auth.push_back(kAuthVersion);
    auth.push_back(uint8_t(user->Username.size()));
    auth.insert(auth.end(), user->Username.begin(), user->Username.end());
    auth.push_back(uint8_t(user->Password.size()));
    auth.insert(auth.end(), user->Password.begin(), user->Password.end());
    st = co_await Write(conn, auth);
    if (!st.ok()) co_return st.error();
    st = co_await net::ReadFull(conn, std::span<uint8_t>(buf).subspan(0, 2));
    if (!st.ok()) co_return st.error();
    if (buf[1] != 0) co_return Error::New("rejected username/password");
  } else if (buf[1] != kMethodNone) {
    co_return Error::New("SOCKS need auth");
  }

  std::vector<uint8_t> request{kVersion, command, 0};
  // The target's bytes go out as they are, so it must already be a whole address in wire layout.
  request.insert(request.end(), target.Bytes().begin(), target.Bytes().end());
  st = co_await Write(conn, request);
  if (!st.ok()) co_return st.error();
  st = co_await net::ReadFull(conn, std::span<uint8_t>(buf).subspan(0, 3));
  if (!st.ok()) co_return st.error();
  // A refusal fails here instead of surfacing as a closed stream later.
  if (uint8_t reply = buf[1]; reply != 0) co_return SocksError(reply);
  // The bound address has to be read even by callers with no use for it, or its bytes would be
  // taken for the first relayed data.
  auto bound = co_await ReadAddr(conn, buf);
  if (!bound.ok()) co_return bound.error();
  co_return Addr(std::vector<uint8_t>(bound->begin(), bound->end()));
}

std::optional<Addr> ParseAddr(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp.ok()) return std::nullopt;
  const auto& [host, portText] = *hp;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit, so the end check rejects "80x", the range check
  // rejects 65536, and a leading sign fails to parse.
  if (portText.empty() || ec != std::errc() || p != portText.data() + portText.size() || port > 65535)
    return std::nullopt;
  // An IP literal becomes an address type, so only text that does not parse as an IP is sent as a
  // name for the other side to resolve.
  if (auto ip = IpAddr::Parse(host); ip.ok()) return FromIp(*ip, uint16_t(port));
  if (host.size() >= 256) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(host.size() + 4);
  out.push_back(AtypDomainName);
  out.push_back(uint8_t(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  PutPort(out, uint16_t(port));
  return Addr(std::move(out));
}

std::optional<Addr> ParseAddrToSocksAddr(const AddrPtr& addr) {
  if (!addr) return std::nullopt;
  // The direct path avoids formatting and parsing text; other address kinds, and an invalid IP, go
  // through their string form.
  if (auto* ipp = dynamic_cast<const IpPortAddr*>(addr.get()); ipp && ipp->Ip().IsValid())
    return FromIp(ipp->Ip(), ipp->Port());
  return ParseAddr(addr->String());
}

// Nothing is unmapped here, unlike in FromIp. An invalid address is written as sixteen zero bytes,
// so the result always holds a whole address.
Addr AddrFromStdAddrPort(const AddrPort& ap) {
  std::vector<uint8_t> out;
  if (ap.addr.Is4()) {
    out.push_back(AtypIPv4);
    auto b = ap.addr.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(AtypIPv6);
    std::array<uint8_t, 16> b{};
    if (ap.addr.IsValid()) b = ap.addr.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
  PutPort(out, ap.port);
  return Addr(std::move(out));
}

Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> packet) {
  // Three prefix bytes plus the two that AddrLen may look at, the type and a name's length;
  // whether the whole address is there is checked below.
  if (packet.size() < 5) return Error::New("insufficient length of packet");
  if (packet[0] != 0 || packet[1] != 0) return Error::New("reserved fields should be zero");
  if (packet[2] != 0) return Error::New("discarding fragmented payload");
  auto rest = packet.subspan(3);
  size_t len = AddrLen(rest);
  if (len == 0 || rest.size() < len) return Error::New("failed to read UDP header");
  // With an IPv4 address the payload starts at byte 10 (3 + 7). It may be empty, and both views
  // live only as long as the packet's bytes.
  return UDPPacket{rest.subspan(0, len), rest.subspan(len)};
}

Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload) {
  if (addr.empty()) return Error::New("address is invalid");
  std::vector<uint8_t> out;
  out.reserve(3 + addr.Bytes().size() + payload.size());
  // Two reserved bytes and fragment number 0, the same three zeros that DecodeUDPPacket insists
  // on.
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), addr.Bytes().begin(), addr.Bytes().end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace krav::transport::socks5
