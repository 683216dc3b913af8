// The VMess engine: key schedule, headers, bodies, XUDP and packet
// addresses against golden bytes, and whole client connections against a
// server half written here, over loopback TCP.
//
// The golden bytes come from scripts/oracles/vmess_vectors.py, a separate
// transcription of the published descriptions (v2fly.org "VMess protocol"
// and its "VMessAEAD" proposal; Mux.Cool with Xray's XUDP extension;
// v2fly's packetaddr), with random bytes 0x00, 0x01, ... in the order the
// client draws them and the clock at 1700000000.
#include "transport/vmess/body.hpp"
#include "transport/vmess/client.hpp"
#include "transport/vmess/conn.hpp"
#include "transport/vmess/crypto.hpp"
#include "transport/vmess/header.hpp"
#include "transport/vmess/packetaddr.hpp"
#include "transport/vmess/xudp.hpp"

#include "common/utils/uuid.hpp"
#include "net/conn/buffered_conn.hpp"
#include "net/conn/io.hpp"
#include "net/conn/layers.hpp"
#include "transport/shadowsocks/crypto.hpp"
#include "transport/ws/ws.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace krav::transport::vmess {
namespace {

using testsupport::Await;
using testsupport::Bytes;
using testsupport::MakeTcpPair;

const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
// The client's clock and the server half's search for legacy users both use this time. The golden
// headers hold for this value alone.
constexpr int64_t kNow = 1700000000;

constexpr const char* k_cmdkey =
    "b50d916ac0cec067981af8e5f38a758f";
constexpr const char* k_kdf16_authid =
    "1415ba74ca8b3d041a8f583fb4116315";
constexpr const char* k_kdf_two =
    "721bea6cc9f16fac53b2afd131a33b9dc08e884e5b997a8ffac94a12cfd639ec";
constexpr const char* k_aead_plain =
    "01101112131415161718191a1b1c1d1e1f000102030405060708090a0b0c0d0e0f200513000101bb020b6578616d706c"
    "652e636f6d221bd4ea51";
constexpr const char* k_aead_header =
    "8f8afda89e24398fabe358f58c915616bda4cb9f75bb92550e4670400bbfffbda2c32728292a2b2c2d2e3b5003686a56"
    "20ee8b35e4cbe7a171392c9a607fc430f9ca4d72bcd7dd618e03e41265de1ebbc6687e2e00588812af0fe30ba9a22aeb"
    "649fe33c1b5b0d2f98c0101b9dcd61e7a2c3ddb6";
constexpr const char* k_gcm_body =
    "fc84a316c4d586054e854b4a74fc9040de5bd5eb74d1778e5335c1d866430ee2a52d77f94eb568da9f";
constexpr const char* k_chacha_body =
    "fc84d7f66656047edbebabfc02352cca6f96fcc82771bc8e53864bcceef142cb6018451fb914f07b7a";
constexpr const char* k_gcm_padded_body =
    "8e65a316c4d586054e854b4a74fc9040de5bd5eb74d177808182838485868788898a8b8c8d8e8f90b6ba35c1d866430e"
    "e2a52d77f94eb568da9f91929394";
constexpr const char* k_gcm_authlen_body =
    "189c9b680ec1ad2f2fc509e213d6ac60ee31a316c4d586054e854b4a74fc9040de5bd5eb74d1771a86a74bfef987c0c5"
    "1a9fc11109fc65751335c1d866430ee2a52d77f94eb568da9f";
constexpr const char* k_gcm_authlen_response =
    "189c9b680ec1ad2f2fc509e213d6ac60ee317de95d44a242ab226ca1ecec301176ddca0d3ecba91a86a74bfef987c0c5"
    "1a9fc11109fc657513f75b631b09778035360a05d18570160c";
constexpr const char* k_aead_response =
    "936c422a7a3f0c4835561f50648898c4d6e3d010e4a65c871aac250792ebd1349d3f7436638a60897de95d44a242ab22"
    "6ca1ecec301176ddca0d3ecba9c217f75b631b09778035360a05d18570160c";
constexpr const char* k_none_body =
    "fc9468656c6c6f8e43";
constexpr const char* k_alter_id =
    "5a07183412d5980a72ac845d5568d17d";
constexpr const char* k_legacy_header =
    "dfe020ca809a308ba5d44e2dc90d9b9da23770e0829bacf0aba46a9fc9ba71cef3a8220f560aba5abcef717f2550d47b"
    "42b7968cf5ee7158759cf9cd98cb9faa475adcdf64555e7fe47d";
constexpr const char* k_legacy_body =
    "07f7a0ebcd7e6b0bfc6281118a158e0e18";
constexpr const char* k_legacy_response =
    "a59d2b27676105228dec383fcc0bf2";
constexpr const char* k_xudp_new =
    "001400000101020035010102030401020304050607080003616263";
constexpr const char* k_xudp_keep =
    "0018000002010214e9030000000000000000000000000000000100026465";
constexpr const char* k_packetaddr_v4 =
    "0101020304003571";
constexpr const char* k_packetaddr_v6 =
    "0200000000000000000000000000000001003571";

// Comparing as hex text keeps a failure readable and in the same form as the constants above.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::vector<uint8_t> Unhex(std::string_view h) {
  std::vector<uint8_t> out;
  // Takes two digits at a time, so "0301" gives 3, 1. An odd last digit would be dropped silently.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Random bytes 0x00, 0x01, ... from start on.
std::function<void(std::span<uint8_t>)> CountingRand(uint8_t start = 0) {
  // The counter is shared through the pointer, so copies of the returned function continue one
  // sequence instead of each starting over. After 0xff it goes on at 0x00.
  auto n = std::make_shared<uint8_t>(start);
  return [n](std::span<uint8_t> out) {
    for (auto& b : out) b = (*n)++;
  };
}

// With clock and random source fixed, a request header is fully determined. Each call makes its
// own counter from 0, so clients in different tests do not disturb each other; the order in which
// a client draws its bytes still matters.
ClientOptions Pinned(bool padding = false, bool authLength = false) {
  ClientOptions o;
  o.GlobalPadding = padding;
  o.AuthenticatedLength = authLength;
  o.Now = [] { return kNow; };
  o.Rand = CountingRand();
  return o;
}

// The SOCKS form: type 3, length 11, the name, then port 443 as 0x01 0xbb. AddressFromSocks turns
// it into the form the VMess header uses.
std::vector<uint8_t> ExampleCom() {
  std::vector<uint8_t> a = {3, 11};
  for (char c : std::string_view("example.com")) a.push_back(uint8_t(c));
  a.push_back(0x01);
  a.push_back(0xbb);
  return a;
}

TEST(VmessCrypto, ShakeStreamMatchesOpenSSL) {
  // SHAKE128 absorbs blocks of 168 bytes, so 167 and 168 lie on the two sides of the padding edge
  // and 400 needs more than two blocks.
  for (size_t seedLen : {16u, 167u, 168u, 400u}) {
    std::vector<uint8_t> seed(seedLen);
    for (size_t i = 0; i < seedLen; ++i) seed[i] = uint8_t(i * 7 + 1);
    std::vector<uint8_t> want(1000), got(1000);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_shake128(), nullptr);
    EVP_DigestUpdate(c, seed.data(), seed.size());
    EVP_DigestFinalXOF(c, want.data(), want.size());
    EVP_MD_CTX_free(c);
    ShakeStream s(seed);
    // Read in uneven steps: the stream must not depend on them.
    size_t at = 0;
    // The steps run 1, 4, 13, 40, 121, 113 and so on, never above 251, so reads begin and end at
    // changing places within the 168-byte output blocks. The last one is cut to what is left of
    // the 1000 bytes.
    for (size_t step = 1; at < got.size(); step = step * 3 % 251 + 1) {
      size_t n = std::min(step, got.size() - at);
      s.Read(std::span<uint8_t>(got).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(Hex(got), Hex(want)) << seedLen;
  }
}

TEST(VmessCrypto, KeySchedule) {
  auto id = utils::UUID::Parse(kUUID)->bytes;
  EXPECT_EQ(Hex(CmdKey(id)), k_cmdkey);
  EXPECT_EQ(Hex(KDF16(CmdKey(id), {"AES Auth ID Encryption"})), k_kdf16_authid);
  EXPECT_EQ(Hex(KDF(Bytes("key"), {"a", "b"})), k_kdf_two);
  EXPECT_EQ(Hex(NextID(id)), k_alter_id);
  uint8_t r[4] = {9, 8, 7, 6};
  // The auth ID holds the time in encrypted form, so the same command key gives it back. With one
  // bit flipped, opening must report failure rather than return some other time.
  auto auth = CreateAuthID(CmdKey(id), kNow, r);
  int64_t t = 0;
  ASSERT_TRUE(OpenAuthID(CmdKey(id), auth, t));
  EXPECT_EQ(t, kNow);
  auth[3] ^= 1;
  EXPECT_FALSE(OpenAuthID(CmdKey(id), auth, t));
}

TEST(VmessHeader, AEADRequestGolden) {
  auto c = Client::New(kUUID, "aes-128-gcm", 0, Pinned());
  ASSERT_TRUE(c.ok());
  // NewRequest returns the session along with the bytes, since the keys drawn for this header are
  // needed later for the body and the response.
  auto [s, header] = (*c)->NewRequest(kCommandTCP, AddressFromSocks(ExampleCom()));
  EXPECT_EQ(Hex(header), k_aead_header);
  // The server half opens it again.
  std::span<const uint8_t, kAEADHeaderFront> front(header.data(), kAEADHeaderFront);
  auto f = OpenAEADHeaderFront((*c)->CmdKey(), front);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->unixTime, kNow);
  // The front tells how many sealed bytes follow. Serve below relies on this count to read the
  // rest of the header without touching the body.
  ASSERT_EQ(f->sealedLength, header.size() - kAEADHeaderFront);
  auto plain = OpenAEADHeaderRest((*c)->CmdKey(), front, std::span<const uint8_t>(header).subspan(kAEADHeaderFront));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(Hex(*plain), k_aead_plain);
  auto h = ParseHeaderPlain(*plain, true);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->session.requestKey, s.requestKey);
  // Neither padding nor authenticated length is set, because Pinned leaves both off by default.
  EXPECT_EQ(h->session.option, kOptionChunkStream | kOptionChunkMasking);
  EXPECT_EQ(h->session.security, Security::AES128GCM);
  EXPECT_EQ(Hex(h->address), Hex(AddressFromSocks(ExampleCom())));
  // A flipped byte anywhere fails.
  auto bad = *plain;
  // The change is made after decryption, so no AEAD tag can catch it: the checksum inside the
  // plain header has to.
  bad[20] ^= 1;
  EXPECT_FALSE(ParseHeaderPlain(bad, true).ok());
  // NextID gives a valid but different ID. Its command key must not open the front, which is how a
  // server tells users apart.
  EXPECT_FALSE(OpenAEADHeaderFront(CmdKey(NextID((*c)->ID())), front).ok());
}

TEST(VmessHeader, LegacyRequestGolden) {
  auto c = Client::New(kUUID, "aes-128-cfb", 1, Pinned());
  ASSERT_TRUE(c.ok());
  // An alterId above zero gives the client that many further IDs and switches it from the AEAD
  // header to the legacy one.
  ASSERT_EQ((*c)->AlterIDs().size(), 1u);
  auto [s, header] = (*c)->NewRequest(kCommandTCP, AddressFromSocks(ExampleCom()));
  EXPECT_FALSE(s.aead);
  EXPECT_EQ(Hex(header), k_legacy_header);
}

TEST(VmessHeader, SecurityNames) {
  for (auto [name, sec] : std::vector<std::pair<const char*, Security>>{
           {"auto", Security::AES128GCM}, {"aes-128-gcm", Security::AES128GCM},
           {"chacha20-poly1305", Security::ChaCha20Poly1305}, {"none", Security::None},
           {"zero", Security::None}, {"aes-128-cfb", Security::Legacy}}) {
    auto c = Client::New(kUUID, name, 0);
    ASSERT_TRUE(c.ok()) << name;
    EXPECT_EQ((*c)->SecurityType(), sec) << name;
  }
  // "zero" and "none" share Security::None but differ in the option. With option 0 the body is not
  // chunked at all, which the server half treats in a branch of its own.
  auto z = Client::New(kUUID, "zero", 0);
  EXPECT_EQ((*z)->Option(), 0);
  auto bad = Client::New(kUUID, "aes-256-gcm", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "vmess: unsupported security type: aes-256-gcm");
  // Any other text names a version-5 UUID.
  auto named = Client::New("not a uuid", "none", 0);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ((*named)->ID(), utils::UUIDMap("not a uuid").bytes);
}

// The session of the golden AEAD header.
Session GoldenSession(bool aead, Security sec, uint8_t option) {
  // Bytes 0x00 to 0x20, the first 33 that a pinned client draws. The body constants depend on the
  // keys made from them.
  uint8_t r[33];
  for (int i = 0; i < 33; ++i) r[i] = uint8_t(i);
  Session s = NewSession(std::span<const uint8_t, 33>(r, 33), aead);
  s.security = sec;
  s.option = option;
  return s;
}

// One row for each way a chunk can be built. The aead flag goes to NewSession, and is false for
// the legacy row alone.
struct BodyCase {
  const char* name;
  Security security;
  uint8_t option;
  bool aead;
  const char* request;  // "hello" then the end marker
};

TEST(VmessBody, GoldenChunks) {
  const uint8_t masked = kOptionChunkStream | kOptionChunkMasking;
  const BodyCase cases[] = {
      {"gcm", Security::AES128GCM, masked, true, k_gcm_body},
      {"chacha", Security::ChaCha20Poly1305, masked, true, k_chacha_body},
      {"gcm padded", Security::AES128GCM, uint8_t(masked | kOptionGlobalPadding), true, k_gcm_padded_body},
      {"gcm authenticated length", Security::AES128GCM, uint8_t(masked | kOptionAuthenticatedLength), true,
       k_gcm_authlen_body},
      {"none", Security::None, masked, true, k_none_body},
      {"legacy", Security::Legacy, kOptionChunkStream, false, k_legacy_body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = GoldenSession(c.aead, c.security, c.option);
    BodyParams p = RequestBody(s);
    // Padding is drawn from 0x80 upwards, apart from the session's bytes 0x00 to 0x20, so it is
    // easy to recognise in the golden output.
    p.rand = CountingRand(0x80);
    auto w = Body::New(p, false);
    ASSERT_TRUE(w.ok());
    // Seal appends to out, and an empty payload produces the end marker. One Body has to seal
    // both, as its state moves on with each chunk.
    std::vector<uint8_t> out;
    (*w)->Seal(Bytes("hello"), out);
    (*w)->Seal({}, out);
    EXPECT_EQ(Hex(out), c.request);
    // Read back: the payload, then the end.
    auto r = Body::New(RequestBody(s), true);
    // The reader is made from fresh parameters without the pinned rand. It must work out the
    // padding's length from the session, not from the writer's random source.
    ASSERT_TRUE(r.ok());
    // This is a writable view of out, so opening may overwrite the sealed bytes. The comparison
    // with the golden text has to come before it.
    std::span<uint8_t> in(out);
    size_t sb = (*r)->SizeBytes();
    // Sizes must be opened once per chunk and in stream order, because the mask moves on with
    // every size read.
    auto size = (*r)->OpenSize(in.first(sb));
    ASSERT_TRUE(size.ok());
    EXPECT_FALSE(size->end);
    // size->body counts all that follows the size field, the tag and padding included. OpenBody
    // gives back the payload without them, while the step to the next chunk skips the full count.
    auto payload = (*r)->OpenBody(in.subspan(sb, size->body), *size);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(testsupport::Text(*payload), "hello");
    in = in.subspan(sb + size->body);
    // The end marker is recognised from its size field alone; its body is not opened.
    auto end = (*r)->OpenSize(in.first(sb));
    ASSERT_TRUE(end.ok());
    EXPECT_TRUE(end->end);
  }
}

TEST(VmessBody, AuthenticatedLengthResponseUsesTheRequestKey) {
  Session s = GoldenSession(true, Security::AES128GCM,
                            kOptionChunkStream | kOptionChunkMasking | kOptionAuthenticatedLength);
  auto w = Body::New(ResponseBody(s), false);
  std::vector<uint8_t> out;
  (*w)->Seal(Bytes("world"), out);
  (*w)->Seal({}, out);
  // The first 18 bytes, the sealed length, are the same as in k_gcm_authlen_body: "hello" and
  // "world" are equally long and the length key does not depend on the direction. The payload
  // after them differs, being sealed with the response's key.
  EXPECT_EQ(Hex(out), k_gcm_authlen_response);
}

TEST(VmessBody, TamperedChunkFails) {
  Session s = GoldenSession(true, Security::AES128GCM, kOptionChunkStream | kOptionChunkMasking);
  auto w = Body::New(RequestBody(s), false);
  std::vector<uint8_t> out;
  (*w)->Seal(Bytes("hello"), out);
  // Index 5 is past the two size bytes, inside the sealed payload. The masked size carries no tag,
  // so OpenSize still succeeds and the damage comes to light in OpenBody.
  out[5] ^= 1;
  auto r = Body::New(RequestBody(s), true);
  auto size = (*r)->OpenSize(std::span<uint8_t>(out).first(2));
  ASSERT_TRUE(size.ok());
  auto payload = (*r)->OpenBody(std::span<uint8_t>(out).subspan(2), *size);
  ASSERT_FALSE(payload.ok());
  EXPECT_EQ(payload.error().Message(), "failed to open chunk");
}

TEST(VmessXudp, GoldenFrames) {
  std::array<uint8_t, 8> gid = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> v4 = {1, 1, 2, 3, 4, 0, 53};
  EXPECT_EQ(Hex(EncodeXUDPFrame(kFrameNew, v4, gid, Bytes("abc"))), k_xudp_new);
  // Type 4, the address ::1 and port 0x14e9, which is 5353. The keep frame is built without a
  // global ID.
  std::vector<uint8_t> v6 = {4};
  v6.insert(v6.end(), 15, 0);
  v6.push_back(1);
  v6.push_back(0x14);
  v6.push_back(0xe9);
  EXPECT_EQ(Hex(EncodeXUDPFrame(kFrameKeep, v6, std::nullopt, Bytes("de"))), k_xudp_keep);
  auto frame = Unhex(k_xudp_new);
  // The frame's first two bytes hold the metadata length, here 20. The parser takes the metadata
  // alone, without that prefix and without the data behind it.
  auto m = ParseXUDPMeta(std::span<const uint8_t>(frame).subspan(2, 20));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->status, kFrameNew);
  EXPECT_TRUE(m->hasData);
  EXPECT_EQ(Hex(m->socksAddr), Hex(v4));
  ASSERT_TRUE(m->globalID);
  EXPECT_EQ(*m->globalID, gid);
  // Two bytes are too short for metadata and must be refused, not read past their end.
  EXPECT_FALSE(ParseXUDPMeta(Unhex("0000")).ok());
}

TEST(VmessPacketAddr, Golden) {
  auto v4 = EncodePacketAddr(std::make_shared<UdpAddr>(IpAddr::V4(1, 2, 3, 4), 53), Bytes("q"));
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(Hex(*v4), k_packetaddr_v4);
  auto v6 = EncodePacketAddr(std::make_shared<UdpAddr>(*IpAddr::Parse("::1"), 53), Bytes("q"));
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(Hex(*v6), k_packetaddr_v6);
  auto back = DecodePacketAddr(*v6);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->from->String(), "[::1]:53");
  EXPECT_EQ(testsupport::Text(back->payload), "q");
  // The format has room for an IPv4 or IPv6 address, so a host name cannot be encoded.
  EXPECT_FALSE(EncodePacketAddr(std::make_shared<SocksAddr>(SocksAddr::FromHost("a.test", 53)), Bytes("q")).ok());
  EXPECT_FALSE(DecodePacketAddr(Unhex("0301")).ok());
  // Type and length byte, the 25 characters of the marker domain, and the port.
  EXPECT_EQ(PacketAddrMarker().size(), 2u + 25 + 2);
}

// ---- a server half over loopback TCP ----

struct Served {
  // Taken from the parsed header, so a test can check what the client asked for, such as the UDP
  // command.
  Session session;
  std::vector<uint8_t> address;
  std::string request;  // the body as the server read it
};

// Reads one request (header and body to its end or the stream's), answers
// with reply in chunks of at most chunk bytes (0: the largest; or as
// datagrams: each line one chunk), then the end marker, all in one write.
awaitable<Result<Served>> Serve(StreamConnPtr conn, Key16 id, int alterId, std::string reply, size_t chunk = 0,
                                size_t want = 5) {
  Key16 ck = CmdKey(id);
  Served out;
  std::vector<uint8_t> plain;
  // The header's form is not marked on the wire. Client and server half both take it from alterId:
  // 0 means AEAD, anything above means legacy.
  if (alterId == 0) {
    std::array<uint8_t, kAEADHeaderFront> front;
    if (auto st = co_await net::ReadFull(*conn, front); !st.ok()) co_return st.error();
    auto f = OpenAEADHeaderFront(ck, front);
    if (!f.ok()) co_return f.error();
    // The length comes from the opened front, so the read ends exactly where the request body
    // starts.
    std::vector<uint8_t> rest(f->sealedLength);
    if (auto st = co_await net::ReadFull(*conn, rest); !st.ok()) co_return st.error();
    auto p = OpenAEADHeaderRest(ck, front, rest);
    if (!p.ok()) co_return p.error();
    plain = *p;
  } else {
    Key16 auth;
    if (auto st = co_await net::ReadFull(*conn, auth); !st.ok()) co_return st.error();
    // The client may sign with its main ID or one of the chained ones, so all are tried. For
    // alterId 4 that is five IDs.
    std::vector<Key16> ids = {id};
    for (int i = 0; i < alterId; ++i) ids.push_back(NextID(ids.back()));
    uint64_t when = 0;
    // The 16 bytes are a hash of ID and time and cannot be decoded, so each second within 30 of
    // kNow is hashed and compared: 61 seconds times five IDs are 305 tries. A when of 0 means not
    // found. A client without the pinned clock would miss this window.
    for (int64_t t = kNow - 30; t <= kNow + 30 && !when; ++t)
      for (const auto& i : ids)
        if (LegacyAuth(i, uint64_t(t)) == auth) when = uint64_t(t);
    if (!when) co_return Error::New("no such user");
    // Version .. command, then the address and padding as far as needed.
    std::vector<uint8_t> head(38);
    if (auto st = co_await net::ReadFull(*conn, head); !st.ok()) co_return st.error();
    // One CFB stream covers head, address and tail. Each piece has to be decrypted with it in the
    // order it was read, or the rest comes out wrong.
    auto ks = shadowsocks::NewKeystream(shadowsocks::StreamKind::AesCfb, ck, LegacyHeaderIV(when), true);
    (*ks)->XOR(head.data(), head.size());
    // The high half of this byte is the padding length, and 4 checksum bytes close the header.
    size_t more = (head[35] >> 4) + 4;
    // A mux request has no port and address, so only padding and checksum remain to be read.
    if (head[37] != kCommandMux) {
      std::vector<uint8_t> a(4);
      if (auto st = co_await net::ReadFull(*conn, a); !st.ok()) co_return st.error();
      (*ks)->XOR(a.data(), a.size());
      head.insert(head.end(), a.begin(), a.end());
      // The four bytes read are the port, the type and the first address byte. IPv4 therefore
      // lacks 3 bytes, IPv6 15, and a domain a[3], its length byte. For example.com that adds 11.
      more += a[2] == 1 ? 3 : a[2] == 3 ? 15 : a[3];
    }
    std::vector<uint8_t> tail(more);
    if (auto st = co_await net::ReadFull(*conn, tail); !st.ok()) co_return st.error();
    (*ks)->XOR(tail.data(), tail.size());
    head.insert(head.end(), tail.begin(), tail.end());
    plain = head;
  }
  auto h = ParseHeaderPlain(plain, alterId == 0);
  if (!h.ok()) co_return h.error();
  out.session = h->session;
  out.address = h->address;
  // The reader opens with the request's parameters, the writer seals with the response's. The
  // client holds the same pair the other way round.
  auto reader = Body::New(RequestBody(h->session), true);
  auto writer = Body::New(ResponseBody(h->session), false);
  if (!reader.ok() || !writer.ok()) co_return Error::New("body");
  bool packet = h->session.command == kCommandUDP;
  // The response header.
  std::vector<uint8_t> resp;
  if (alterId == 0) {
    uint8_t rh[4] = {h->session.responseV, 0, 0, 0};
    resp = SealAEADResponse(h->session, rh);
  } else {
    resp = {h->session.responseV, 0, 0, 0};
    // With legacy security the response header and the body share one keystream, so the header has
    // to pass through the writer before any chunk is sealed. The other securities encrypt the
    // header with a stream of its own.
    if (h->session.security == Security::Legacy) {
      (*writer)->Raw(resp);
    } else {
      auto ks = shadowsocks::NewKeystream(shadowsocks::StreamKind::AesCfb, h->session.responseKey,
                                          h->session.responseIV, false);
      (*ks)->XOR(resp.data(), resp.size());
    }
  }
  // The request body: for packets exactly one datagram is read before the
  // answer goes out.
  for (;;) {
    // An unchunked body has neither lengths nor an end marker, so the number of bytes wanted
    // decides when to stop reading.
    if (!(*reader)->Chunked()) {
      std::vector<uint8_t> b(reply.empty() ? 1 : 4096);
      auto r = co_await conn->Read(b);
      if (!r.ok()) break;
      (*reader)->Raw(std::span<uint8_t>(b).first(*r));
      out.request.append(reinterpret_cast<char*>(b.data()), *r);
      if (out.request.size() >= want) break;
      continue;
    }
    std::vector<uint8_t> sb((*reader)->SizeBytes());
    // The stream may end between two chunks, which counts as the end of the request. An end inside
    // a chunk, further down, is an error.
    if (!(co_await net::ReadFull(*conn, sb)).ok()) break;
    auto size = (*reader)->OpenSize(sb);
    if (!size.ok()) co_return size.error();
    std::vector<uint8_t> body(size->body);
    if (!(co_await net::ReadFull(*conn, body)).ok()) co_return Error::New("short body");
    // The end marker's body has been read by now, so its tag does not stay behind in the stream.
    if (size->end) break;
    auto payload = (*reader)->OpenBody(body, *size);
    if (!payload.ok()) co_return payload.error();
    out.request.append(reinterpret_cast<char*>(payload->data()), payload->size());
    // The newline records where a datagram ended, so a test can tell "query" in one datagram from
    // pieces of it.
    if (packet) out.request += '\n';
    // The client keeps its side open while it waits for the answer. Waiting here for an end marker
    // would leave both sides stuck, so the loop stops after one datagram or once want bytes are
    // in.
    if (packet || out.request.size() >= want) break;
  }
  if ((*writer)->Chunked()) {
    if (packet) {
      size_t at = 0;
      while (at < reply.size()) {
        // Each line of a packet reply needs its newline, the last one too: without it find returns
        // npos, and npos + 1 would set the position back to 0.
        size_t nl = reply.find('\n', at);
        (*writer)->Seal(Bytes(std::string_view(reply).substr(at, nl - at)), resp);
        at = nl + 1;
      }
    } else {
      // A reply of 60000 bytes with chunk 2000 becomes 30 chunks; with 0 the writer's own limit
      // applies.
      size_t max = chunk ? chunk : (*writer)->MaxPayload();
      for (size_t at = 0; at < reply.size(); at += max)
        (*writer)->Seal(Bytes(std::string_view(reply).substr(at, max)), resp);
    }
    (*writer)->Seal({}, resp);
  } else {
    // The response header at the front is already encrypted, so Raw must begin behind it.
    size_t at = resp.size();
    resp.insert(resp.end(), reply.begin(), reply.end());
    (*writer)->Raw(std::span<uint8_t>(resp).subspan(at));
  }
  auto w = co_await conn->Write(resp);
  if (!w.ok()) co_return w.error();
  // With no end marker on the wire, closing the write side is what tells the client that the
  // answer is complete.
  if (!(*writer)->Chunked()) (void)conn->CloseWrite();
  co_return out;
}

// Sends the request, then reads until ErrEof, which an end marker or a closed stream brings about.
// In packet mode each read adds a newline, so joined or split datagrams would show in the result.
awaitable<Result<std::string>> ClientRoundTrip(StreamConnPtr c, std::string request, bool packet) {
  auto w = co_await c->Write(Bytes(request));
  if (!w.ok()) co_return w.error();
  std::string got;
  std::vector<uint8_t> b(8192);
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r.ok()) {
      if (r.error().Is(ErrEof())) break;
      co_return r.error();
    }
    got.append(reinterpret_cast<char*>(b.data()), *r);
    if (packet) got += '\n';
  }
  co_return got;
}

// alterId picks the header's form; padding and authLength become the client's GlobalPadding and
// AuthenticatedLength.
struct ConnCase {
  const char* security;
  int alterId;
  bool padding;
  bool authLength;
};

TEST(VmessConn, EverySecurityAgainstTheServerHalf) {
  const ConnCase cases[] = {
      {"aes-128-gcm", 0, false, false}, {"aes-128-gcm", 0, true, false},  {"aes-128-gcm", 0, true, true},
      {"chacha20-poly1305", 0, true, true}, {"chacha20-poly1305", 4, false, false}, {"none", 0, true, false},
      {"zero", 0, false, false},        {"aes-128-cfb", 0, false, false}, {"aes-128-cfb", 4, false, false},
      {"aes-128-gcm", 4, true, false},  {"none", 4, false, false},
  };
  // The answer is larger than one chunk, and the 23-letter pattern makes lost or swapped parts
  // visible.
  std::string big(100000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + " alterId " + std::to_string(c.alterId) + (c.padding ? " padding" : "") +
                 (c.authLength ? " authlen" : ""));
    ClientOptions o;
    o.GlobalPadding = c.padding;
    o.AuthenticatedLength = c.authLength;
    // The random source stays real here, but the clock has to be pinned, since the server half
    // looks for legacy users around kNow.
    o.Now = [] { return kNow; };
    auto client = Client::New(kUUID, c.security, c.alterId, o);
    ASSERT_TRUE(client.ok());
    // Both ways to send the header are run: DialConn writes it at once, while DialEarlyConn holds
    // it back for the first write. NeedHandshake tells the two apart.
    for (bool early : {false, true}) {
      auto p = MakeTcpPair();
      // The server half has to run alongside, because its write of 100000 bytes may not finish
      // before the client starts to read.
      auto server = testsupport::Start(Serve(p.server, (*client)->ID(), c.alterId, big));
      StreamConnPtr conn;
      if (early) {
        conn = (*client)->DialEarlyConn(p.client, ExampleCom());
        EXPECT_TRUE(*conn->NeedHandshake());
      } else {
        auto d = Await((*client)->DialConn(p.client, ExampleCom()));
        ASSERT_TRUE(d.ok()) << d.error().Message();
        conn = *d;
        EXPECT_FALSE(*conn->NeedHandshake());
      }
      auto got = Await(ClientRoundTrip(conn, "hello", false));
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->size(), big.size());
      EXPECT_TRUE(*got == big);
      auto served = testsupport::Get(server);
      ASSERT_TRUE(served.ok()) << served.error().Message();
      EXPECT_EQ(served->request, "hello");
      EXPECT_EQ(Hex(served->address), Hex(AddressFromSocks(ExampleCom())));
      (void)conn->Close();
    }
  }
}

// A peer that sends small chunks: those already received come in one read
// while they fit, each opened straight into the reader's buffer; a small
// reader still gets every byte in order.
TEST(VmessConn, BufferedSmallChunksComeInOneRead) {
  // The reply has to fit in the socket buffers unread: the test waits for the server half to
  // finish before it reads the first byte, so a much larger one could block there.
  std::string reply(60000, 'x');
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = char('a' + i % 19);
  for (const ConnCase& c : {ConnCase{"aes-128-gcm", 0, false, false}, ConnCase{"aes-128-gcm", 0, true, true},
                            ConnCase{"chacha20-poly1305", 0, true, false}, ConnCase{"none", 0, true, false},
                            ConnCase{"aes-128-cfb", 0, false, false}}) {
    // The large buffer holds all 60000 bytes at once. The small one is shorter than a 2000-byte
    // chunk, so the rest of an opened chunk must be kept for the next read.
    for (size_t bufSize : {size_t(65536), size_t(700)}) {
      SCOPED_TRACE(std::string(c.security) + (c.padding ? " padding" : "") + " buffer " + std::to_string(bufSize));
      ClientOptions o;
      o.GlobalPadding = c.padding;
      o.AuthenticatedLength = c.authLength;
      o.Now = [] { return kNow; };
      auto client = Client::New(kUUID, c.security, c.alterId, o);
      ASSERT_TRUE(client.ok());
      auto p = MakeTcpPair();
      auto server = testsupport::Start(Serve(p.server, (*client)->ID(), 0, reply, 2000));
      auto conn = (*client)->DialEarlyConn(p.client, ExampleCom());
      ASSERT_TRUE(Await(conn->Write(Bytes("hello"))).ok());
      // The whole answer is on its way once the server half is done.
      ASSERT_TRUE(testsupport::Get(server).ok());
      std::vector<uint8_t> b(bufSize);
      std::string got;
      size_t reads = 0;
      for (;;) {
        auto r = Await(conn->Read(b));
        if (!r.ok()) {
          ASSERT_TRUE(r.error().Is(ErrEof())) << r.error().Message();
          break;
        }
        ++reads;
        got.append(reinterpret_cast<char*>(b.data()), *r);
      }
      EXPECT_TRUE(got == reply) << got.size();
      // 30 chunks taken one by one would need 30 reads. The limit is 3 rather than 1, since TCP
      // may hand over the answer in several parts.
      if (bufSize > reply.size()) EXPECT_LE(reads, 3u);
      (void)conn->Close();
    }
  }
}

// A write larger than a relay buffer goes out in pieces, every byte in order.
TEST(VmessConn, LargeWriteArrivesWhole) {
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 17);
  // One chunked body and one raw one, as the two take different paths when written.
  for (const char* sec : {"aes-128-gcm", "zero"}) {
    SCOPED_TRACE(sec);
    auto client = Client::New(kUUID, sec, 0, Pinned(true));
    ASSERT_TRUE(client.ok());
    auto p = MakeTcpPair();
    // want is set to the full size, so the server half answers after the last byte. With the
    // default of 5 it would stop reading after the first piece.
    auto server = testsupport::Start(Serve(p.server, (*client)->ID(), 0, "ok", 0, big.size()));
    auto conn = (*client)->DialEarlyConn(p.client, ExampleCom());
    ASSERT_TRUE(Await(conn->Write(Bytes(big))).ok());
    auto served = testsupport::Get(server);
    ASSERT_TRUE(served.ok()) << served.error().Message();
    // Compares with EXPECT_TRUE and prints the size, so a failure does not dump 300000 bytes.
    EXPECT_TRUE(served->request == big) << served->request.size();
    (void)conn->Close();
  }
}

TEST(VmessConn, UdpKeepsDatagrams) {
  for (const char* sec : {"aes-128-gcm", "none", "aes-128-cfb"}) {
    SCOPED_TRACE(sec);
    auto client = Client::New(kUUID, sec, 0, Pinned(true));
    ASSERT_TRUE(client.ok());
    auto p = MakeTcpPair();
    std::vector<uint8_t> dns = {1, 127, 0, 0, 1, 0, 53};
    // Two lines are two datagrams, each sealed as a chunk of its own. The client must return them
    // in two reads, even though they arrive in one write.
    auto server = testsupport::Start(Serve(p.server, (*client)->ID(), 0, "one\ntwo\n"));
    auto conn = (*client)->DialEarlyPacketConn(p.client, dns);
    auto got = Await(ClientRoundTrip(conn, "query", true));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, "one\ntwo\n");
    auto served = testsupport::Get(server);
    ASSERT_TRUE(served.ok()) << served.error().Message();
    EXPECT_EQ(served->session.command, kCommandUDP);
    EXPECT_EQ(served->request, "query\n");
    // A datagram over one chunk is refused, not split.
    std::vector<uint8_t> huge(20000);
    auto w = Await(conn->Write(huge));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().Message(), "packet too large");
  }
}

awaitable<Status> WriteAll(StreamConnPtr s, std::vector<uint8_t> b) {
  auto w = co_await s->Write(b);
  if (!w.ok()) co_return w.error();
  co_return Status();
}

TEST(VmessConn, GoldenResponses) {
  struct Case {
    const char* security;
    int alterId;
    const char* response;
  };
  // The answers are fixed bytes, which works because a pinned client draws the same keys on every
  // run. They can even be written before the client has sent its request.
  for (const Case& c : {Case{"aes-128-gcm", 0, k_aead_response}, Case{"aes-128-cfb", 1, k_legacy_response}}) {
    SCOPED_TRACE(c.security);
    auto client = Client::New(kUUID, c.security, c.alterId, Pinned());
    auto p = MakeTcpPair();
    auto conn = (*client)->DialEarlyConn(p.client, ExampleCom());
    ASSERT_TRUE(Await(WriteAll(p.server, Unhex(c.response))).ok());
    // The legacy response ends after its data without an end marker, so the close has to bring the
    // end of the stream.
    if (c.alterId) (void)p.server->CloseWrite();
    auto got = Await(ClientRoundTrip(conn, "hello", false));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, "world");
  }
}

// The upgrade, then the VMess server half on the WebSocket stream.
awaitable<Result<Served>> ServeOverWebsocket(StreamConnPtr s, Key16 id, std::string reply) {
  // The same buffered connection goes to both the request parser and the upgrade, so bytes read
  // beyond the upgrade request are not lost between them.
  auto bc = net::NewBufferedConn(s);
  auto req = co_await ws::ReadUpgradeRequest(*bc);
  if (!req.ok()) co_return req.error();
  auto up = co_await ws::StreamUpgradedWebsocketConn(bc, *req);
  if (!up.ok()) co_return up.error();
  co_return co_await Serve(*up, id, 0, reply);
}

TEST(VmessConn, EarlyDataOverWebSocket) {
  // The request header rides in the upgrade request: the WebSocket layer
  // asks for its handshake to go with the first write, so the early form
  // is used and header and payload go out at once.
  auto client = Client::New(kUUID, "aes-128-gcm", 0, Pinned(true));
  auto p = MakeTcpPair();
  auto server = testsupport::Start(ServeOverWebsocket(p.server, (*client)->ID(), "early answer"));
  ws::WebsocketConfig cfg;
  cfg.Host = "localhost";
  cfg.Port = "80";
  cfg.Path = "/vm";
  // The limit has to leave room for the VMess header, padding and "hello" if all of it is to
  // travel in the upgrade request.
  cfg.MaxEarlyData = 2048;
  cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  auto w = Await(ws::StreamWebsocketConn(Context::Background(), p.client, cfg));
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // Confirms that the handshake is still pending: otherwise there would be no upgrade request left
  // to carry the early data.
  ASSERT_TRUE(net::NeedHandshake(**w));
  auto conn = (*client)->DialEarlyConn(*w, ExampleCom());
  auto got = Await(ClientRoundTrip(conn, "hello", false));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "early answer");
  auto served = testsupport::Get(server);
  ASSERT_TRUE(served.ok()) << served.error().Message();
  EXPECT_EQ(served->request, "hello");
}

TEST(VmessConn, WrongResponseByteFails) {
  auto client = Client::New(kUUID, "aes-128-gcm", 0, Pinned());
  auto p = MakeTcpPair();
  // A server of another user cannot answer: its reply is garbage here.
  auto conn = (*client)->DialEarlyConn(p.client, ExampleCom());
  auto reply = [](StreamConnPtr s) -> awaitable<Status> {
    // 64 bytes are enough for the client to try the sealed response header. The opening fails
    // there, so the error comes from the read, and the write of "hello" before it succeeds.
    std::vector<uint8_t> junk(64, 0x42);
    auto w = co_await s->Write(junk);
    if (!w.ok()) co_return w.error();
    co_return Status();
  };
  ASSERT_TRUE(Await(reply(p.server)).ok());
  auto got = Await(ClientRoundTrip(conn, "hello", false));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "failed to open response");
}

}  // namespace
}  // namespace krav::transport::vmess
