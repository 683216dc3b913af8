/*
 * Makes VMess connections for one user over streams supplied by the caller. Client::New fixes the
 * keys and option bits once; each dial then passes through newConn, which draws a fresh session
 * and sealed header in NewRequest and builds a Body for each direction. The early dials return
 * with the header handed to ClientConn, while the others push it out through sendNow before
 * returning. Whether alterIDs_ is empty decides between the AEAD and the legacy header.
 */
#include "transport/vmess/client.hpp"

#include "common/strings.hpp"
#include "common/utils/uuid.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/vmess/body.hpp"
#include "transport/vmess/conn.hpp"
#include "transport/vmess/xudp.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstring>

namespace krav::transport::vmess {

Error UnsupportedSecurity(std::string_view name) { return errorf("vmess: unsupported security type: {}", name); }

Result<Security> ParseSecurity(std::string_view name) {
  if (name == "auto" || name == "aes-128-gcm") return Security::AES128GCM;
  if (name == "chacha20-poly1305") return Security::ChaCha20Poly1305;
  if (name == "none") return Security::None;
  if (name == "zero") return Security::Zero;
  if (name == "aes-128-cfb") return Security::Legacy;
  return UnsupportedSecurity(name);
}

Result<std::shared_ptr<Client>> Client::New(std::string_view userId, std::string_view security, int alterId,
                                            ClientOptions options) {
  auto sec = ParseSecurity(security);
  if (!sec.ok()) return sec.error();
  std::shared_ptr<Client> c(new Client());
  c->id_ = utils::UUIDMap(userId).bytes;
  c->cmdKey_ = vmess::CmdKey(c->id_);
  Key16 prev = c->id_;
  // Each ID is derived from the one before, starting at the user's: alterId 2 gives NextID(id) and
  // NextID of that. Zero or a negative number leaves the list empty and so selects AEAD headers.
  // The cap keeps every index within the two random bytes NewRequest draws.
  for (int i = 0; i < alterId && i < 65535; ++i) {
    prev = NextID(prev);
    c->alterIDs_.push_back(prev);
  }
  // The options a v2ray client sets for each security: chunks always (but
  // for zero), masked lengths for the AEADs and none, padding only where
  // lengths are masked.
  uint8_t option = kOptionChunkStream;
  Security s = *sec;
  if (s == Security::AES128GCM || s == Security::ChaCha20Poly1305 || s == Security::None)
    option |= kOptionChunkMasking;
  if (options.GlobalPadding && (option & kOptionChunkMasking)) option |= kOptionGlobalPadding;
  // Comes after the masking choice, which would otherwise apply to the None put in here. With
  // option 0 the chunk bit is missing too, so Body reports itself as unchunked.
  if (s == Security::Zero) {
    s = Security::None;
    option = 0;
  }
  // Only the two AEADs qualify, since Body::New builds a length cipher for them alone.
  if (options.AuthenticatedLength && (s == Security::AES128GCM || s == Security::ChaCha20Poly1305))
    option |= kOptionAuthenticatedLength;
  c->security_ = s;
  c->option_ = option;
  c->options_ = std::move(options);
  return c;
}

void Client::rand(std::span<uint8_t> out) const {
  if (options_.Rand)
    options_.Rand(out);
  else
    RAND_bytes(out.data(), int(out.size()));
}

std::pair<Session, std::vector<uint8_t>> Client::NewRequest(uint8_t command, std::span<const uint8_t> vmessAddr) const {
  bool aead = alterIDs_.empty();
  uint8_t random[33];
  rand(random);
  Session s = NewSession(std::span<const uint8_t, 33>(random, 33), aead);
  s.security = security_;
  s.option = option_;
  s.command = command;
  uint8_t p = 0;
  rand(std::span<uint8_t>(&p, 1));
  // Zero to 15 bytes of header padding; p = 35 gives 3.
  std::vector<uint8_t> padding(p % 16);
  if (!padding.empty()) rand(padding);
  auto plain = EncodeHeaderPlain(s, vmessAddr, padding);
  int64_t now = options_.Now ? options_.Now()
                             : std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  if (aead) {
    uint8_t authRand[4], nonce[8];
    rand(authRand);
    rand(nonce);
    return {s, SealAEADHeader(cmdKey_, plain, now, std::span<const uint8_t, 4>(authRand, 4),
                              std::span<const uint8_t, 8>(nonce, 8))};
  }
  // A time within 30 s of now, under one of the alter IDs.
  uint8_t pick[3];
  rand(pick);
  // The remainder is 0..60, so the shift runs from -30 to 30: a pick of 200 leaves 17 and gives
  // -13.
  int64_t t = now + int64_t(pick[0] % 61) - 30;
  // Two bytes form the index, so picks 1 and 2 make 258, which with 100 IDs selects entry 58.
  const Key16& id = alterIDs_[(size_t(pick[1]) << 8 | pick[2]) % alterIDs_.size()];
  return {s, SealLegacyHeader(id, cmdKey_, plain, uint64_t(t))};
}

// Gives null when either body cannot be set up, which sendNow turns into an error.
StreamConnPtr Client::newConn(StreamConnPtr c, uint8_t command, std::span<const uint8_t> dst) const {
  std::vector<uint8_t> addr;
  // A mux request has no destination in its header; the XUDP dials hand theirs to XUDPConn
  // instead.
  if (command != kCommandMux) addr = AddressFromSocks(dst);
  auto [s, header] = NewRequest(command, addr);
  BodyParams wp = RequestBody(s);
  // Only the writing body fills padding, so the reading one needs no random source.
  wp.rand = options_.Rand;
  auto w = Body::New(wp, false);
  auto r = Body::New(ResponseBody(s), true);
  if (!w.ok() || !r.ok()) return nullptr;
  return std::make_shared<ClientConn>(std::move(c), s, std::move(header), std::move(*w), std::move(*r));
}

StreamConnPtr Client::DialEarlyConn(StreamConnPtr c, std::span<const uint8_t> dst) const {
  return newConn(std::move(c), kCommandTCP, dst);
}

static awaitable<Result<StreamConnPtr>> sendNow(StreamConnPtr conn) {
  if (!conn) co_return Error::New("vmess: invalid destination");
  // The cast holds because newConn creates nothing but ClientConn. conn is taken by value, which
  // keeps it alive in the coroutine while the header is sent.
  auto st = co_await static_cast<ClientConn&>(*conn).SendHeader();
  if (!st.ok()) co_return st.error();
  co_return conn;
}

awaitable<Result<StreamConnPtr>> Client::DialConn(StreamConnPtr c, std::span<const uint8_t> dst) const {
  co_return co_await sendNow(newConn(std::move(c), kCommandTCP, dst));
}

StreamConnPtr Client::DialEarlyPacketConn(StreamConnPtr c, std::span<const uint8_t> dst) const {
  return newConn(std::move(c), kCommandUDP, dst);
}

awaitable<Result<StreamConnPtr>> Client::DialPacketConn(StreamConnPtr c, std::span<const uint8_t> dst) const {
  co_return co_await sendNow(newConn(std::move(c), kCommandUDP, dst));
}

DatagramConnPtr Client::DialEarlyXUDPPacketConn(StreamConnPtr c, AddrPtr dst, std::array<uint8_t, 8> globalID) const {
  auto mux = newConn(std::move(c), kCommandMux, {});
  return std::make_shared<XUDPConn>(std::move(mux), std::move(dst), globalID);
}

awaitable<Result<DatagramConnPtr>> Client::DialXUDPPacketConn(StreamConnPtr c, AddrPtr dst,
                                                              std::array<uint8_t, 8> globalID) const {
  // The header goes out before XUDPConn takes over the stream, so a failed send is reported here
  // and no packet connection is made.
  auto mux = co_await sendNow(newConn(std::move(c), kCommandMux, {}));
  if (!mux.ok()) co_return mux.error();
  co_return DatagramConnPtr(std::make_shared<XUDPConn>(std::move(*mux), std::move(dst), globalID));
}

}  // namespace krav::transport::vmess
