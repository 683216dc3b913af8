// Snell: the key derivation against @noble/hashes, the request headers,
// replies and UDP frames as golden bytes, the v4 record layer's first
// frames, size schedule and padding opened apart from our reader, and the
// pool's reuse rules over loopback pairs.
#include "transport/snell/pool.hpp"
#include "transport/snell/snell.hpp"
#include "transport/snell/v4.hpp"

#include "component/tests/oracles/oracle.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/recording_conn.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace krav::transport::snell {
namespace {

using namespace krav::testsupport;
namespace oracle = krav::testsupport::oracle;
namespace ss = krav::transport::shadowsocks;

using Buf = std::vector<uint8_t>;

std::string Hex(std::span<const uint8_t> b) { return oracle::Hex(b.data(), b.size()); }
Buf Unhex(std::string_view h) {
  auto v = oracle::Unhex(h);
  return Buf(v.begin(), v.end());
}
// Takes the characters as they are, where Unhex reads pairs of hex digits.
Buf B(std::string_view s) { return Buf(s.begin(), s.end()); }

// Both ends of the streams and the frame opener below use this one key, since a different key on
// either side would make the first frame fail to open.
const Buf kPsk = B("snell-test-psk");

TEST(SnellKDF, MatchesNobleArgon2id) {
  if (auto why = oracle::Missing("@noble/hashes"); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    Buf psk, salt;
  };
  std::vector<Case> cases = {
      {kPsk, Unhex("00112233445566778899aabbccddeeff")},
      {Buf(), Buf(16, 0)},
      {Buf(200, 'x'), Unhex("ffffffffffffffffffffffffffffff01")},
  };
  std::vector<std::string> args;
  for (auto& c : cases) {
    // An empty key is passed as "-", so that the arguments stay visible pairs of key and salt.
    args.push_back(c.psk.empty() ? "-" : Hex(c.psk));
    args.push_back(Hex(c.salt));
  }
  auto out = oracle::Run("argon2id.mjs", args);
  ASSERT_TRUE(out);
  auto keys = oracle::List(*out, "keys");
  // The counts must agree before the loop uses one index for both lists.
  ASSERT_EQ(keys.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    auto k = KDF(cases[i].psk, cases[i].salt);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(Hex(*k), keys[i]) << i;
  }
}

TEST(SnellHeader, Golden) {
  struct Case {
    std::string host;
    uint16_t port;
    int version;
    bool reuse;
    std::string hex;
  };
  // The bytes are 01, the command, 00, the host's length, the host and the port in big-endian, so
  // 0050 is 80 and 01bb is 443. The command is 05 for version 2 even without reuse, and for
  // versions 3 and 4 when reuse is asked for; the other rows have 01.
  const std::vector<Case> cases = {
      {"10.0.0.1", 80, 1, false, "01010008" "31302e302e302e31" "0050"},
      {"10.0.0.1", 80, 2, false, "01050008" "31302e302e302e31" "0050"},
      {"10.0.0.1", 80, 4, true, "01050008" "31302e302e302e31" "0050"},
      {"10.0.0.1", 80, 3, true, "01050008" "31302e302e302e31" "0050"},
      {"a.io", 443, 3, false, "01010004" "612e696f" "01bb"},
  };
  for (const auto& c : cases) {
    auto h = EncodeHeader(c.host, c.port, c.version, c.reuse);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(Hex(*h), c.hex) << c.host << " v" << c.version;
  }
  // The host's length has one byte, so 255 is the longest that fits and 256 is refused rather than
  // cut.
  auto longest = EncodeHeader(std::string(255, 'd'), 1, 1, false);
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest->size(), 261u);  // 4 + 255 + 2
  EXPECT_EQ((*longest)[3], 0xFF);
  auto over = EncodeHeader(std::string(256, 'd'), 1, 1, false);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "snell host too long");

  RecordingConn rec;
  // The version is checked before anything is sent, so the refused call must leave no write
  // behind. Version 3 then sends its three bytes in a single write.
  auto st = Await(WriteUDPHeader(rec, 2));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "unsupport UDP version");
  EXPECT_TRUE(rec.writes.empty());
  ASSERT_TRUE(Await(WriteUDPHeader(rec, 3)).ok());
  ASSERT_EQ(rec.writes.size(), 1u);
  EXPECT_EQ(Hex(rec.writes[0]), "010600");
}

// The reply byte straight over a scripted inner stream.
TEST(SnellReply, Cases) {
  struct Case {
    std::string input;
    std::string err;      // "" for success
    std::string payload;  // what the first read gives after the reply
  };
  // Inputs are hex. 00 means success, and what follows is payload. 02 is followed by a code, a
  // length and a message, so 02 05 03 626164 reads as code 5 with "bad". Other first bytes are
  // refused, and an error reply that breaks off early gives EOF.
  const std::vector<Case> cases = {
      {"00" "6869", "", "hi"},
      {"02" "05" "03" "626164", "server reported code: 5, message: bad", ""},
      {"01", "command not support", ""},
      {"07", "command not support", ""},
      {"02" "05", "EOF", ""},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<RecordingConn>();
    rec->input = Unhex(c.input);
    // The flag tells whether this is the server's side. With false, the first Read takes the reply
    // byte off the stream before it gives any payload.
    Snell s(rec, false);
    Buf b(16);
    auto r = Await(s.Read(b));
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(Text(std::span<const uint8_t>(b.data(), *r)), c.payload);
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error().Message(), c.err) << c.input;
    }
  }
  // A second read reads payload only; a server stream never reads a reply.
  auto rec = std::make_shared<RecordingConn>();
  // The first 00 is the reply. The last 00 has the same value but comes after it, so it must be
  // handed out as data.
  rec->input = Unhex("00" "41" "00");
  Snell s(rec, false);
  Buf one(1);
  ASSERT_EQ(*Await(s.Read(one)), 1u);
  EXPECT_EQ(one[0], 'A');
  ASSERT_EQ(*Await(s.Read(one)), 1u);
  EXPECT_EQ(one[0], 0);
  auto rec2 = std::make_shared<RecordingConn>();
  // The same byte on a server stream is plain data from the start, as only the client's side
  // expects a reply.
  rec2->input = Unhex("00");
  Snell server(rec2, true);
  ASSERT_EQ(*Await(server.Read(one)), 1u);
  EXPECT_EQ(one[0], 0);
}

TEST(SnellUDP, ClientFrames) {
  // These inputs are SOCKS-style addresses: the type, the address (a domain has its length in
  // front) and the port. EncodePacket rewrites the type: an IP becomes 00 with 04 or 06 for its
  // length, a domain just its length and name.
  const Buf v4 = Unhex("01" "01020304" "0035");
  const Buf v6 = Unhex("04" "20010db8000000000000000000000001" "0035");
  const Buf dom = Unhex("03" "04" "612e696f" "01bb");
  struct Case {
    Buf addr;
    size_t payload;
    std::string err;
    std::string headHex;  // the frame without the payload
  };
  // Head and payload together may take 16383 bytes. An IPv4 head has 9, so 16374 bytes of payload
  // fit and 16375 don't. An IPv6 head has 21, so 16363 would come to 16384. An empty address or an
  // unknown type gives the "too large" error, a known type cut short the "invalid" one.
  const std::vector<Case> cases = {
      {v4, 3, "", "01" "0004" "01020304" "0035"},
      {v4, 16374, "", "01" "0004" "01020304" "0035"},
      {v4, 16375, "snell UDP payload too large", ""},
      {v6, 1, "", "01" "0006" "20010db8000000000000000000000001" "0035"},
      {v6, 16363, "snell UDP payload too large", ""},
      {dom, 2, "", "01" "04" "612e696f" "01bb"},
      {Buf(), 1, "snell UDP address too large", ""},
      {Unhex("05" "00"), 1, "snell UDP address too large", ""},
      {Unhex("01" "0102"), 1, "snell UDP address invalid", ""},
  };
  for (const auto& c : cases) {
    Buf payload(c.payload, 0xAB);
    Buf out;
    auto st = EncodePacket(c.addr, payload, out);
    if (!c.err.empty()) {
      ASSERT_FALSE(st.ok()) << Hex(c.addr);
      EXPECT_EQ(st.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().Message();
    // Two hex digits make a byte, so half the length of headHex is the size of the head.
    ASSERT_EQ(out.size(), c.headHex.size() / 2 + c.payload);
    EXPECT_EQ(Hex(std::span<const uint8_t>(out.data(), c.headHex.size() / 2)), c.headHex);
  }
  // The 3-byte datagram as the Part's example, sent in one write.
  RecordingConn rec;
  auto n = Await(WritePacket(rec, v4, B("xyz")));
  ASSERT_TRUE(n.ok());
  // The count returned is the payload's 3 bytes, not the 12 of the whole frame, so callers see an
  // ordinary datagram write.
  EXPECT_EQ(*n, 3u);
  ASSERT_EQ(rec.writes.size(), 1u);
  EXPECT_EQ(Hex(rec.writes[0]), "01000401020304" "0035" "78797a");
}

TEST(SnellUDP, ServerRequests) {
  struct Case {
    std::string hex;
    std::string err;
    std::string host, ip;
    uint16_t port;
    std::string payload;
  };
  // A domain request needs at least one byte of payload: "abc" with port 53 alone is refused, and
  // with one byte more it passes. An IP request may be empty. An IPv4 address mapped into IPv6
  // comes out as plain 1.2.3.4. Requests cut short fail with the error of the step they reached.
  const std::vector<Case> cases = {
      {"01" "00" "04" "01020304" "0035", "", "", "1.2.3.4", 53, ""},
      {"01" "00" "04" "01020304" "0035" "6869", "", "", "1.2.3.4", 53, "hi"},
      {"01" "03" "616263" "0035", "snell invalid UDP domain request", "", "", 0, ""},
      {"01" "03" "616263" "0035" "21", "", "abc", "", 53, "!"},
      {"01" "00" "06" "00000000000000000000ffff01020304" "0035", "", "", "1.2.3.4", 53, ""},
      {"01" "00" "06" "20010db8000000000000000000000001" "0100" "7a", "", "", "2001:db8::1", 256, "z"},
      {"01", "snell invalid UDP request", "", "", 0, ""},
      {"02" "00" "04", "snell invalid UDP request", "", "", 0, ""},
      {"01" "00", "snell invalid UDP IP request", "", "", 0, ""},
      {"01" "00" "04" "010203", "snell invalid UDP IPv4 request", "", "", 0, ""},
      {"01" "00" "06" "0102030405", "snell invalid UDP IPv6 request", "", "", 0, ""},
      {"01" "00" "05" "01020304" "0035", "snell invalid UDP address type", "", "", 0, ""},
  };
  for (const auto& c : cases) {
    Buf f = Unhex(c.hex);
    auto r = ParseUDPRequest(f);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.hex;
      EXPECT_EQ(r.error().Message(), c.err) << c.hex;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.hex << " " << r.error().Message();
    EXPECT_EQ(r->host, c.host);
    // An address that is not valid is shown as an empty string, so the domain row can check that
    // no IP was set.
    EXPECT_EQ(r->ip.IsValid() ? r->ip.String() : "", c.ip);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(Text(r->payload), c.payload);
    if (!r->payload.empty()) EXPECT_EQ(r->payload.data(), f.data() + f.size() - r->payload.size());  // a view
  }
}

TEST(SnellUDP, Responses) {
  RecordingConn rec;
  AddrPtr from = std::make_shared<UdpAddr>(IpAddr::V4(1, 2, 3, 4), 53);
  // Again the payload's size is returned, while the frame on the wire is 9 bytes: family, address,
  // port and "ok". Unlike a request, a response has no command byte.
  ASSERT_EQ(*Await(WritePacketResponse(rec, from, B("ok"))), 2u);
  ASSERT_EQ(rec.writes.size(), 1u);
  EXPECT_EQ(Hex(rec.writes[0]), "04" "01020304" "0035" "6f6b");
  Buf out;
  // A response can only name an IP, so a host name is refused, and so is a missing address.
  auto name = std::make_shared<SocksAddr>(SocksAddr::FromHost("a.io", 53));
  EXPECT_EQ(EncodeResponse(name, B("x"), out).error().Message(), "snell UDP response address invalid");
  EXPECT_EQ(EncodeResponse(nullptr, B("x"), out).error().Message(), "snell UDP response address invalid");

  struct Case {
    std::string hex;
    size_t buf;
    std::string err, from, payload;
  };
  // A payload larger than the buffer is cut to fit without an error, so the 1-byte buffer gets
  // just "h". An empty payload is valid as well and gives a size of 0 with the sender still set.
  const std::vector<Case> cases = {
      {"04" "01020304" "0035" "6869", 16, "", "1.2.3.4:53", "hi"},
      {"04" "01020304" "0035" "6869", 1, "", "1.2.3.4:53", "h"},
      {"06" "20010db8000000000000000000000001" "0035", 16, "", "[2001:db8::1]:53", ""},
      {"04" "010203", 16, "insufficient UDP length", "", ""},
      {"06" "0102", 16, "insufficient UDP length", "", ""},
      {"05" "01020304" "0035", 16, "ip version invalid", "", ""},
      {"", 16, "insufficient UDP length", "", ""},
  };
  for (const auto& c : cases) {
    Buf b(c.buf);
    // The frame is a temporary that is gone after this statement. That works because the payload
    // is read from b afterwards.
    auto r = DecodeResponse(Unhex(c.hex), b);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.hex;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->from->String(), c.from);
    EXPECT_EQ(Text(std::span<const uint8_t>(b.data(), r->n)), c.payload);
  }
}

// ---- v4

// A deterministic source: bytes counting up from a seed.
V4Options Counting(uint8_t seed, uint16_t padding = 300) {
  // The counter is shared, so copies of these options go on counting from the same place instead
  // of starting again at the seed. After 255 it wraps to 0.
  auto next = std::make_shared<uint8_t>(seed);
  V4Options o;
  o.random = [next](std::span<uint8_t> out) {
    for (auto& b : out) b = (*next)++;
    return true;
  };
  // A fixed padding length makes the size of the first frame predictable for the tests.
  o.initialPadding = padding;
  return o;
}

// Opens the frames a v4 writer sent, apart from our reader: salt, then
// each frame's sealed header and (unmixed) payload.
struct Frame {
  // p is the padding's length and l the payload's, both as the header states them. wire counts all
  // bytes of the frame: header, padding, payload and tag, but not the salt.
  size_t p = 0, l = 0;
  Buf payload;
  size_t wire = 0;
};
// Stops without an error at the first header that does not open or is incomplete, so callers must
// check how many frames came back before they trust the list.
std::vector<Frame> OpenFrames(const Buf& wire, const Buf& psk) {
  std::vector<Frame> out;
  if (wire.size() < 16) return out;
  auto key = KDF(psk, std::span<const uint8_t>(wire.data(), 16));
  // Only the first 16 bytes of the derived key are used, which makes this AES-128-GCM.
  auto aead = ss::NewAEAD(ss::AeadKind::AesGcm, std::span<const uint8_t>(key->data(), 16));
  std::array<uint8_t, 12> nonce{};
  // The nonce is a little-endian counter: a byte that wraps to 0 carries into the next one. It has
  // to move once after each opened piece, so a frame with payload uses two values and an empty one
  // uses a single value.
  auto bump = [&] {
    for (auto& b : nonce)
      if (++b != 0) break;
  };
  size_t at = 16;
  // A sealed header is 7 bytes and a 16-byte tag, 23 in all.
  while (at + 23 <= wire.size()) {
    Frame f;
    const size_t start = at;
    uint8_t head[7];
    if (!(*aead)->Open(nonce.data(), std::span<const uint8_t>(wire.data() + at, 23), head)) break;
    bump();
    EXPECT_EQ(head[0], 4);
    EXPECT_EQ(head[1], 0);
    EXPECT_EQ(head[2], 0);
    // Both lengths are big-endian: 01 2c is 300.
    f.p = size_t(head[3]) << 8 | head[4];
    f.l = size_t(head[5]) << 8 | head[6];
    at += 23;
    // A frame without payload is just its header; no second sealed piece or tag follows.
    if (f.l > 0) {
      Buf pad(wire.begin() + long(at), wire.begin() + long(at + f.p));
      Buf sealed(wire.begin() + long(at + f.p), wire.begin() + long(at + f.p + f.l + 16));
      // The writer swapped every second byte between padding and sealed payload, as far as the
      // shorter one reaches. The same swap undoes it. With 300 bytes of padding and "abc", the
      // sealed part has 19 bytes, so the bytes at 0, 2 and so on up to 18 change places. Opening
      // it without this would fail.
      for (size_t j = 0; j < std::min(pad.size(), sealed.size()); j += 2) std::swap(pad[j], sealed[j]);
      f.payload.resize(f.l);
      EXPECT_TRUE((*aead)->Open(nonce.data(), sealed, f.payload.data()));
      bump();
      at += f.p + f.l + 16;
    }
    f.wire = at - start;
    out.push_back(std::move(f));
  }
  return out;
}

TEST(SnellV4, FirstFramesAndSizes) {
  auto rec = std::make_shared<RecordingConn>();
  V4Conn c(rec, kPsk, Counting(1));
  ASSERT_EQ(*Await(c.Write(B("abc"))), 3u);
  ASSERT_EQ(*Await(c.Write(B("def"))), 3u);
  ASSERT_EQ(rec->writes.size(), 2u);
  EXPECT_EQ(rec->writes[0].size(), 358u);  // 16 + 23 + 300 + 3 + 16
  EXPECT_EQ(rec->writes[1].size(), 42u);   // 23 + 3 + 16
  // The salt is the first thing drawn from the random source, so seed 1 puts 01 to 10 on the wire.
  EXPECT_EQ(Hex(std::span<const uint8_t>(rec->writes[0].data(), 16)), "0102030405060708090a0b0c0d0e0f10");
  auto frames = OpenFrames(rec->All(), kPsk);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].p, 300u);
  // This payload opens only if the salt, the key, both nonces and the unmixing are all right, so
  // it checks the writer independently of V4Conn's own reader.
  EXPECT_EQ(Text(frames[0].payload), "abc");
  EXPECT_EQ(frames[1].p, 0u);
  EXPECT_EQ(Text(frames[1].payload), "def");

  // 5000 bytes: 1105 (the first frame's 1405 less its padding), then 1421
  // more a frame; only the first is padded.
  auto rec2 = std::make_shared<RecordingConn>();
  V4Conn c2(rec2, kPsk, Counting(7));
  Buf big(5000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  ASSERT_EQ(*Await(c2.Write(big)), 5000u);
  auto f2 = OpenFrames(rec2->All(), kPsk);
  ASSERT_EQ(f2.size(), 3u);
  // The sizes add up to the write: 1105, then 1105 + 1421 = 2526, and the remaining 5000 - 3631 =
  // 1369.
  EXPECT_EQ(f2[0].l, 1105u);
  EXPECT_EQ(f2[1].l, 2526u);
  EXPECT_EQ(f2[2].l, 1369u);
  EXPECT_EQ(f2[0].p, 300u);
  EXPECT_EQ(f2[1].p, 0u);
  EXPECT_EQ(f2[2].p, 0u);
  // Salt 16, header 23, padding 300, payload 1105 and tag 16 make the 1460.
  EXPECT_EQ(16 + f2[0].wire, 1460u);  // a full first frame is one segment
  Buf joined;
  for (auto& f : f2) joined.insert(joined.end(), f.payload.begin(), f.payload.end());
  EXPECT_EQ(joined, big);
}

TEST(SnellV4, ScheduleFallsBackAfterIdle) {
  auto now = std::make_shared<TimePoint>(Clock::now());
  V4Options o = Counting(3, 400);
  // The connection reads the time through this function, so the test can let 31 seconds pass
  // without waiting.
  o.now = [now] { return *now; };
  auto rec = std::make_shared<RecordingConn>();
  V4Conn c(rec, kPsk, o);
  Buf big(20000, 0x55);
  ASSERT_TRUE(Await(c.Write(Buf(10, 1))).ok());  // limit 1005, next 2426
  *now += std::chrono::seconds(31);
  ASSERT_TRUE(Await(c.Write(big)).ok());
  auto frames = OpenFrames(rec->All(), kPsk);
  ASSERT_GE(frames.size(), 3u);
  // Without the fallback this frame would have 2426 bytes, the next step after the first write.
  // After the idle time the schedule starts again at 1421 and grows by the same amount to 2842. No
  // padding is taken off, since that belongs to the connection's first frame.
  EXPECT_EQ(frames[1].l, 1421u);
  EXPECT_EQ(frames[2].l, 2842u);
}

TEST(SnellV4, EndMarkAndBadFrames) {
  // An empty first write: salt and a 23-byte frame.
  auto rec = std::make_shared<RecordingConn>();
  V4Conn w(rec, kPsk, Counting(9));
  ASSERT_EQ(*Await(w.Write({})), 0u);
  // The 16-byte salt and the 23-byte header. The end mark has no padding even as the first frame,
  // although 300 bytes were configured.
  EXPECT_EQ(rec->All().size(), 39u);
  ASSERT_TRUE(Await(w.Write(B("next"))).ok());
  EXPECT_EQ(rec->writes.back().size(), 23u + 4 + 16);  // the padding went with the first frame only

  // Our reader: the zero chunk, then the next frame.
  auto in = std::make_shared<RecordingConn>();
  in->input = rec->All();
  V4Conn r(in, kPsk);
  Buf b(64);
  // The end mark arrives as an error value but does not break the reader, and the next Read goes
  // on with the following frame. Code that treats each error as fatal would lose what comes after
  // it.
  auto z = Await(r.Read(b));
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error(), ss::shadowaead::ErrZeroChunk());
  EXPECT_EQ(z.error().Message(), "zero chunk");
  auto n = Await(r.Read(b));
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(Text(std::span<const uint8_t>(b.data(), *n)), "next");

  // Headers sealed by hand: L = 0 with P = 5, and a first byte of 3.
  const Buf salt(16, 0x42);
  auto key = KDF(kPsk, salt);
  // The lengths sit in the last four bytes, so the third header has a padding of 0x4000 = 16384.
  // All three are sealed correctly, so they are refused for what they say and not for a failed
  // tag.
  for (auto [head, err] : std::vector<std::pair<Buf, std::string>>{
           {Unhex("04000000050000"), "snell v4 zero chunk with padding"},
           {Unhex("03000000000003"), "snell v4 invalid frame header"},
           {Unhex("04000040000001"), "snell v4 frame too large"}}) {
    // Each round has a new reader, which starts from the salt with its nonce at zero, so each
    // header is sealed at zero too.
    auto aead = ss::NewAEAD(ss::AeadKind::AesGcm, std::span<const uint8_t>(key->data(), 16));
    std::array<uint8_t, 12> nonce{};
    Buf wire = salt;
    wire.resize(16 + 23);
    (*aead)->Seal(nonce.data(), head, wire.data() + 16);
    auto src = std::make_shared<RecordingConn>();
    src->input = wire;
    V4Conn rd(src, kPsk);
    auto got = Await(rd.Read(b));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), err);
  }

  // One frame per packet call; too large sends nothing.
  auto pk = std::make_shared<RecordingConn>();
  V4Conn p(pk, kPsk, Counting(2));
  // 16383 is the largest payload of a frame. One byte more is refused before anything goes out,
  // even the salt, so the connection can still be used as if new.
  auto big = Await(p.WritePacketFrame(Buf(16384)));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "snell v4 frame too large");
  EXPECT_TRUE(pk->writes.empty());
  ASSERT_TRUE(Await(p.WritePacketFrame(Buf(16383, 1))).ok());
  auto frames = OpenFrames(pk->All(), kPsk);
  // Packet frames don't follow the size schedule: a plain Write of this size would be split after
  // 1105 bytes, which would tear a datagram apart. The padding of 300 is still there, as the
  // refused call did not use it up.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].l, 16383u);
  EXPECT_EQ(frames[0].p, 300u);
}

TEST(SnellV4, Padding) {
  V4Options o = Counting(5);
  auto p = MakeV4BitCountPadding(o, 2, 5);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->size(), 2u);
  // The count covers the whole padding, so the 5 set bits may lie in either of the two bytes.
  EXPECT_EQ(std::popcount((*p)[0]) + std::popcount((*p)[1]), 5);
  // Two bytes have 16 bits, so 17 can't be reached, and a negative count makes no sense. Both must
  // be refused.
  for (int64_t bad : {int64_t(17), int64_t(-1)}) {
    auto e = MakeV4BitCountPadding(o, 2, bad);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Message(), "snell v4 invalid padding bit count");
  }
  // A balanced sealed payload gets shaped padding: the bits of padding and
  // payload together land on the drawn ratio, so the total count is within
  // the one-tenth band above 1.6 or below 0.4 times the zeros.
  Buf sealed(64);
  // 64 bytes with 4 ones each give 256 ones and 256 zeros, a ratio of exactly 1, which the padding
  // then has to move away from.
  for (size_t i = 0; i < sealed.size(); ++i) sealed[i] = i % 2 ? 0x0F : 0x3C;  // 4 ones a byte
  const size_t P = 300;
  auto pad = MakeV4Padding(Counting(11), sealed, P);
  ASSERT_TRUE(pad.ok());
  ASSERT_EQ(pad->size(), P);
  int64_t ones = 0;
  for (auto c : sealed) ones += std::popcount(c);
  for (auto c : *pad) ones += std::popcount(c);
  // 64 + 300 bytes are 2912 bits. A ratio of 1.6 means 1792 ones to 1120 zeros. The bounds allow
  // 0.01 on either side of 1.6 to 1.7 for rounding to whole bits. They accept the upper band
  // alone, so another seed, whose draw may land in the lower one, could fail here.
  const double total = double(8 * (sealed.size() + P));
  const double ratio = double(ones) / (total - double(ones));
  EXPECT_GE(ratio, 1.59);
  EXPECT_LE(ratio, 1.71);
  // All ones: zeros is 0 after the count; random padding of the right size.
  auto random = MakeV4Padding(Counting(1), Buf(32, 0xFF), 256);
  ASSERT_TRUE(random.ok());
  // Only the size is checked, as the random bytes have no bit count to hold to.
  EXPECT_EQ(random->size(), 256u);
}

// ---- streams end to end over loopback

struct Pair {
  SnellPtr client, server;
};
// Both ends get the same key and version; the test owns them through the returned pair.
Pair Streams(int version) {
  auto tcp = MakeTcpPair();
  return {StreamConn(tcp.client, kPsk, version), ServerStreamConn(tcp.server, kPsk, version)};
}

TEST(SnellStream, EveryVersionRoundTripsWithEndMarks) {
  for (int version : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(version);
    auto p = Streams(version);
    ASSERT_TRUE(Await(WriteHeaderWithReuse(*p.client, "127.0.0.1", 80, version, true)).ok());
    Buf head(15);
    ASSERT_TRUE(Await(net::ReadFull(*p.server, head)).ok());
    // Reuse is asked for, so the command is 05 in all five versions, version 1 included. The 15
    // bytes are 4 in front, 9 of host and 2 of port.
    EXPECT_EQ(Hex(head), "01050009" "3132372e302e302e31" "0050");
    Buf big(100000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13);
    // The reply byte goes in front of the data in the same write. The client takes it off in its
    // first read, so got holds big alone.
    Buf reply = {kReplyTunnel};
    reply.insert(reply.end(), big.begin(), big.end());
    ASSERT_TRUE(Await(p.server->Write(reply)).ok());
    ASSERT_TRUE(Await(p.server->Write({})).ok());  // the end mark
    Buf got(big.size());
    ASSERT_TRUE(Await(net::ReadFull(*p.client, got)).ok());
    EXPECT_EQ(got, big);
    Buf b(10);
    // All data was read before this, so the end mark is the next thing on the stream and comes as
    // an error of its own instead of as an empty read.
    auto z = Await(p.client->Read(b));
    ASSERT_FALSE(z.ok());
    EXPECT_EQ(z.error().Message(), "zero chunk");
    // The stream goes on after it.
    ASSERT_TRUE(Await(p.server->Write(B("more"))).ok());
    auto n = Await(p.client->Read(b));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(Text(std::span<const uint8_t>(b.data(), *n)), "more");
  }
}

// UDP frames sent back to back arrive one per read on both sides, on the
// chunk stream too (whose bulk reads would otherwise join them).
TEST(SnellStream, OneDatagramPerRead) {
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    auto p = Streams(version);
    auto pc = NewPacketConn(p.client);
    // Has to be set before the server's first read. Three requests sent back to back could
    // otherwise come out of one Read as a single block, and a request has no total length by which
    // to split it.
    p.server->SetOneFramePerRead();
    // Sent once for the whole stream, ahead of the datagrams. The server reads these 3 bytes
    // separately so that its next read starts at a request.
    ASSERT_TRUE(Await(WriteUDPHeader(*p.client, version)).ok());
    AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), 53);
    for (const char* d : {"first", "second", "third"}) ASSERT_TRUE(Await(pc->WriteTo(testsupport::Bytes(d), to)).ok());
    Buf head(3);
    ASSERT_TRUE(Await(net::ReadFull(*p.server, head)).ok());
    // Room for the largest frame of 16383 bytes, so no request is cut.
    Buf frame(16384);
    for (const char* d : {"first", "second", "third"}) {
      auto n = Await(p.server->Read(frame));
      ASSERT_TRUE(n.ok());
      auto req = ParseUDPRequest(std::span<const uint8_t>(frame.data(), *n));
      ASSERT_TRUE(req.ok()) << req.error().Message();
      EXPECT_EQ(Text(req->payload), d);
    }
    // The server answers with the reply byte once, before the first response. The packet side must
    // take it off so that ReadFrom starts at a response frame.
    ASSERT_TRUE(Await(p.server->Write(Buf{kReplyTunnel})).ok());
    for (const char* d : {"one", "two"}) ASSERT_TRUE(Await(WritePacketResponse(*p.server, to, testsupport::Bytes(d))).ok());
    Buf out(100);
    for (const char* d : {"one", "two"}) {
      auto r = Await(pc->ReadFrom(out));
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(Text(std::span<const uint8_t>(out.data(), r->first)), d);
      // The sender comes from the response frame itself, not from the TCP peer.
      EXPECT_EQ(r->second->String(), "127.0.0.1:53");
    }
  }
}

// ---- pool

// A server end of one stream, driven by the test.
struct Served {
  std::shared_ptr<Pool> pool;
  // Filled in the order the pool dials, so an index names the same stream in servers and raws.
  // made counts the dials and shows whether a Get took an idle stream or made a new one.
  std::vector<SnellPtr> servers;
  std::vector<StreamConnPtr> raws;
  int made = 0;
};

std::shared_ptr<Served> ServedPool(int version, pool::NowFunc clock = {}) {
  auto sv = std::make_shared<Served>();
  // The pool belongs to Served and keeps the dial function. A strong pointer in that function
  // would close a circle, and neither would ever be freed.
  std::weak_ptr<Served> weak = sv;
  sv->pool = NewPool(
      [weak, version](ContextPtr) -> awaitable<Result<SnellPtr>> {
        // The tests hold their Served while they call Get, so the pointer can still be locked
        // here.
        auto s = weak.lock();
        auto tcp = co_await ConnectTcpPair();
        (void)tcp.client->SetReadDeadline(Clock::now() + kWait);
        (void)tcp.server->SetReadDeadline(Clock::now() + kWait);
        s->servers.push_back(ServerStreamConn(tcp.server, kPsk, version));
        s->raws.push_back(tcp.client);
        ++s->made;
        co_return StreamConn(tcp.client, kPsk, version);
      },
      std::move(clock));
  return sv;
}

// One request on a pooled connection: the header, a reply with an answer
// and the server's end mark; our end mark last.
void Request(Served& sv, const std::shared_ptr<PoolConn>& c, size_t server, bool serverEnds, int version = 4) {
  ASSERT_TRUE(Await(WriteHeaderWithReuse(*c, "127.0.0.1", 80, version, true)).ok());
  auto& s = *sv.servers[server];
  // Reading exactly the 15 header bytes leaves the server at the end of the request, so whatever
  // it reads next, an end mark for instance, is the client's later doing.
  Buf head(15);
  ASSERT_TRUE(Await(net::ReadFull(s, head)).ok());
  ASSERT_TRUE(Await(s.Write(Buf{kReplyTunnel, 'o', 'k'})).ok());
  if (serverEnds) ASSERT_TRUE(Await(s.Write({})).ok());
  Buf b(2);
  ASSERT_TRUE(Await(net::ReadFull(*c, b)).ok());
  EXPECT_EQ(Text(b), "ok");
  if (serverEnds) {
    // The pooled connection turns the end mark into an ordinary EOF and remembers it in Ended.
    // Reading up to this point is what lets Close give the stream back to the pool.
    auto e = Await(c->Read(b));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), ErrEof());
    EXPECT_TRUE(c->Ended());
  }
}

TEST(SnellPool, ReusesAStreamThatEndedBothWays) {
  for (int version : {2, 4}) {
    SCOPED_TRACE(version);
    auto sv = ServedPool(version);
    auto c = Await(sv->pool->Get());
    ASSERT_TRUE(c.ok());
    Request(*sv, *c, 0, true, version);
    // Both calls return an error value, so false means success. CloseWrite sends the end mark, and
    // the Close after it must not send another.
    ASSERT_FALSE((*c)->CloseWrite());
    ASSERT_FALSE((*c)->Close());
    // The stream may come back to the pool a little after Close returns, so the count is waited
    // for and not read once.
    ASSERT_TRUE(Eventually([&] { return sv->pool->Idle() == 1; }));
    // The server read one end mark in all, then the next request.
    Buf b(1);
    auto z = Await(sv->servers[0]->Read(b));
    ASSERT_FALSE(z.ok());
    EXPECT_EQ(z.error().Message(), "zero chunk");
    auto again = Await(sv->pool->Get());
    ASSERT_TRUE(again.ok());
    // Still one dial, so the second Get took the idle stream.
    EXPECT_EQ(sv->made, 1);
    EXPECT_FALSE((*again)->Stream()->ReplyRead());  // a fresh reply is read first
    // The same server end, index 0, takes the second request. It reads a header right away, which
    // would fail if a second end mark from the first round were still in front of it.
    Request(*sv, *again, 0, true, version);
    (void)(*again)->Close();
    ASSERT_TRUE(Eventually([&] { return sv->pool->Idle() == 1; }));
    // This time CloseWrite was not called, so the end mark comes from Close itself.
    auto zz = Await(sv->servers[0]->Read(b));
    ASSERT_FALSE(zz.ok());
    EXPECT_EQ(zz.error().Message(), "zero chunk");
  }
}

// The mend: a stream whose answer was not read to its end mark is closed,
// so the next request never reads this one's tail.
TEST(SnellPool, ClosesAStreamWithAnUnreadAnswer) {
  auto sv = ServedPool(4);
  auto c = Await(sv->pool->Get());
  ASSERT_TRUE(c.ok());
  // With serverEnds false the client has read "ok" but no end mark, so it can't know whether more
  // of the answer is on its way.
  Request(*sv, *c, 0, false);
  ASSERT_FALSE((*c)->Close());
  EXPECT_EQ(sv->pool->Idle(), 0u);
  Buf b(1);
  // The server sees the end of the connection (no end mark was sent).
  auto r = Await(sv->servers[0]->Read(b));
  ASSERT_FALSE(r.ok());
  // Any other error will do, as the point is that no end mark came: the connection was dropped,
  // not ended for reuse.
  EXPECT_NE(r.error().Message(), "zero chunk");
  auto next = Await(sv->pool->Get());
  ASSERT_TRUE(next.ok());
  // The second Get had to dial, as the first stream was not kept.
  EXPECT_EQ(sv->made, 2);
}

TEST(SnellPool, CapacityAndIdleAge) {
  auto now = std::make_shared<TimePoint>(Clock::now());
  // The pool takes its time from this clock, so the age of idle streams moves only when the test
  // changes now.
  auto sv = ServedPool(4, [now] { return *now; });
  std::vector<std::shared_ptr<PoolConn>> conns;
  // All eleven are taken before the first one is returned. That forces eleven dials and makes
  // conns[i] belong to servers[i].
  for (size_t i = 0; i < 11; ++i) {
    auto c = Await(sv->pool->Get());
    ASSERT_TRUE(c.ok());
    conns.push_back(*c);
  }
  for (size_t i = 0; i < 11; ++i) {
    Request(*sv, conns[i], i, true);
    (void)conns[i]->Close();
    // The count grows by one with each return and stays at 10, the most the pool keeps.
    const size_t want = std::min<size_t>(i + 1, 10);
    ASSERT_TRUE(Eventually([&] { return sv->pool->Idle() == want; })) << i;
  }
  // The eleventh went away at once: its server reads the end of the stream.
  Buf b(1);
  // Even the stream that finds no room sends its end mark first, and only the read after it meets
  // the closed connection.
  auto z = Await(sv->servers[10]->Read(b));
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().Message(), "zero chunk");
  auto gone = Await(sv->servers[10]->Read(b));
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().Message(), "zero chunk");
  // 16 seconds later every idle stream is too old: a new one is made.
  *now += std::chrono::seconds(16);
  auto fresh = Await(sv->pool->Get());
  ASSERT_TRUE(fresh.ok());
  // Eleven dials before and one now. None of the ten old streams was handed out, and the empty
  // pool shows that this Get dropped them all and not just the first it looked at.
  EXPECT_EQ(sv->made, 12);
  EXPECT_EQ(sv->pool->Idle(), 0u);
}

}  // namespace
}  // namespace krav::transport::snell
