// ShadowTLS wire pieces with fixed keys and randoms (the expected bytes
// computed apart, with Python's hmac and hashlib), the ServerHello parser,
// the v2 and v3 client streams against a scripted server over a socket
// pair (the TLS handshake stood in for by a few scripted records), and the
// Restls settings.
#include "transport/shadowtls/protocol.hpp"
#include "transport/restls/restls.hpp"

#include "component/utls/uconfig.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::transport::shadowtls {
namespace {

using namespace krav::testsupport;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// A ClientHello message: legacy version, 32 bytes of 0x11, a 32-byte zero
// session id, one suite, no extensions.
Bytes FixedHello() {
  // With the 4-byte message header in front, the random starts at byte 6, the session id length
  // sits at 38 and the id fills 39 to 70. The tests below use these offsets directly.
  Bytes body = {3, 3};
  body.insert(body.end(), 32, 0x11);
  body.push_back(32);
  body.insert(body.end(), 32, 0);
  body.insert(body.end(), {0, 2, 0x13, 0x01, 1, 0});
  // Only the low byte of the 3-byte length is filled in, so the body must stay under 256 bytes; it
  // has 73 here, and the whole message 77.
  Bytes h = {1, 0, 0, uint8_t(body.size())};
  h.insert(h.end(), body.begin(), body.end());
  return h;
}

// Bytes 32 to 63 in order. The expected keys and tags below depend on them, so a change here
// invalidates those constants.
std::array<uint8_t, 32> FixedServerRandom() {
  std::array<uint8_t, 32> r{};
  for (int i = 0; i < 32; ++i) r[size_t(i)] = uint8_t(32 + i);
  return r;
}

// A ServerHello message with the fixed random; supported_versions when tls13.
Bytes ServerHello(bool tls13, const std::array<uint8_t, 32>& random = FixedServerRandom()) {
  // The body is version, random, empty session id, suite and compression. That puts the length of
  // the extensions at bytes 42 and 43 of the message.
  Bytes body = {3, 3};
  body.insert(body.end(), random.begin(), random.end());
  body.push_back(0);
  body.insert(body.end(), {0x13, 0x01, 0});
  // 6 bytes of extensions: type 43 (supported_versions), 2 bytes long, holding 0x0304 for TLS 1.3.
  // Without it the message simply ends after the compression byte.
  if (tls13) body.insert(body.end(), {0, 6, 0, 43, 0, 2, 3, 4});
  Bytes h = {2, 0, 0, uint8_t(body.size())};
  h.insert(h.end(), body.begin(), body.end());
  return h;
}

Bytes Concat(Bytes a, const Bytes& b, const Bytes& c = {}) {
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

Bytes Record(uint8_t type, std::span<const uint8_t> payload) {
  // The length is big-endian in two bytes and is not checked, so payloads must stay below 65536
  // bytes.
  Bytes r = {type, 3, 3, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

// Signing fills the 32-byte session id in place: 28 bytes given by the caller, then a 4-byte tag
// keyed with the password.
TEST(ShadowTLSWire, SessionIDTag) {
  Bytes hello = FixedHello();
  std::array<uint8_t, 28> r{};
  for (int i = 0; i < 28; ++i) r[size_t(i)] = uint8_t(i);
  ASSERT_TRUE(SignSessionID("pw", hello, r));
  // The tag starts at 39 + 28 = 67, right after the caller's bytes.
  EXPECT_EQ(Hex(std::span<const uint8_t>(hello).subspan(39 + 28, 4)), "03926c13");
  EXPECT_EQ(Bytes(hello.begin() + 39, hello.begin() + 67), Bytes(r.begin(), r.end()));
  EXPECT_TRUE(VerifySessionID("pw", hello));
  EXPECT_FALSE(VerifySessionID("other", hello));
  Bytes tampered = hello;
  // The last byte is the compression method, outside the session id, so the tag must cover the
  // rest of the message too.
  tampered.back() ^= 1;
  EXPECT_FALSE(VerifySessionID("pw", tampered));
  Bytes noSid = FixedHello();
  // A session id length of 0 leaves no room for the tag. The 20-byte cut in the last call ends
  // even before the length byte at 38, and signing must refuse both.
  noSid[38] = 0;
  EXPECT_FALSE(SignSessionID("pw", noSid, r));
  EXPECT_FALSE(SignSessionID("pw", std::span<uint8_t>(noSid).subspan(0, 20), r));
}

TEST(ShadowTLSWire, V3KeysAndTags) {
  auto sr = FixedServerRandom();
  V3Keys k("pw", sr);
  EXPECT_EQ(Hex(std::span<const uint8_t>(k.XorKey).subspan(0, 8)), "71c634000d660402");
  // Takes the HMAC by value, so the keys in k stay in their starting state for the checks that
  // follow.
  auto tag = [](HMAC m) {
    m.Update(B("hello"));
    auto s = m.Sum();
    return Hex(std::span<const uint8_t>(s.data(), 4));
  };
  EXPECT_EQ(tag(k.SR), "d2678a30");
  EXPECT_EQ(tag(k.SRC), "b8ddd2e8");
  EXPECT_EQ(tag(k.SRS), "bf80e9e9");
  // Two records: the second tag covers the first record's tag too.
  Bytes out;
  HMAC src = k.SRC;
  SealV3(src, B("hello"), out);
  SealV3(src, B("hello"), out);
  // Each record is a 5-byte header, a 4-byte tag and the data, and its length field says 9. The
  // first tag equals the SRC one above; the second differs for the same "hello" because the HMAC
  // runs on.
  EXPECT_EQ(Hex(out), "1703030009b8ddd2e868656c6c6f1703030009bb51134068656c6c6f");
  HMAC open = k.SRC;
  // The payload of the first record is at 5 to 13, that of the second at 19 to 27, each with its
  // tag in front.
  EXPECT_TRUE(OpenV3(open, std::span<const uint8_t>(out).subspan(5, 9)));
  EXPECT_FALSE(OpenV3(open, std::span<const uint8_t>(out).subspan(5, 9)));  // replayed
  // Succeeds right after a refusal, which shows that a failed check leaves the running HMAC where
  // it was.
  EXPECT_TRUE(OpenV3(open, std::span<const uint8_t>(out).subspan(19, 9)));
  // The site's handshake data: XORed, then the running HMAC_SR tag.
  V3Keys server("pw", sr), client("pw", sr);
  Bytes rw = RewriteHandshakePayload(server, B("hello"));
  // The tag a645353e comes first, then the text XORed with the key above: 'h' is 0x68, and 0x68 ^
  // 0x71 = 0x19. The tag adds 4 bytes to the length.
  EXPECT_EQ(Hex(rw), "a645353e19a3586c62");
  auto back = RestoreHandshakePayload(client, rw);
  ASSERT_TRUE(back);
  EXPECT_EQ(Text(*back), "hello");
  // Server and client hold separate key objects because each side moves its own running tag
  // forward; the records must be restored in the order they were rewritten.
  Bytes rw2 = RewriteHandshakePayload(server, B("again"));
  EXPECT_FALSE(RestoreHandshakePayload(client, rw));  // out of order
  ASSERT_TRUE(RestoreHandshakePayload(client, rw2));
  // Three bytes cannot even hold the 4-byte tag.
  EXPECT_FALSE(RestoreHandshakePayload(client, B("abc")));
  // A long write splits so that no record carries more than 16384 bytes.
  Bytes big(40000, 7), sealed;
  HMAC m = k.SRC;
  SealV3(m, big, sealed);
  EXPECT_EQ(sealed.size(), big.size() + 3 * (kHeaderLen + kTagLen));
  // The length field equals the limit, so the tag counts towards it: 16384 - 4 leaves 16380 bytes
  // of data in the first record.
  EXPECT_EQ(size_t(sealed[3] << 8 | sealed[4]), kMaxPayload);
}

TEST(ShadowTLSWire, ServerHelloParser) {
  // A ServerHello with exactly this random is reported as a HelloRetryRequest; the message is
  // otherwise built like the tls13 one.
  std::array<uint8_t, 32> hrr = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                 0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  Bytes badExt = ServerHello(true);
  // The low byte of the extensions length now claims 9 bytes where 6 follow.
  badExt[43] = 9;  // extensions length beyond the message
  const Bytes full = ServerHello(true);
  struct Case {
    const char* name;
    Bytes in;
    // Incomplete is a success without a value, telling the caller to read on. A message that is
    // complete by its own length but malformed, like "short body" with its 3 bytes, is an error,
    // since more input would not help.
    int want;  // 0 incomplete, 1 found, -1 error
    bool tls13, hrr;
  } cases[] = {
      {"tls13", ServerHello(true), 1, true, false},
      {"tls12", ServerHello(false), 1, false, false},
      {"hrr", ServerHello(true, hrr), 1, true, true},
      {"header only", Bytes{2, 0}, 0, false, false},
      {"half", Bytes(full.begin(), full.begin() + 20), 0, false, false},
      {"certificate first", Bytes{11, 0, 0, 1, 0}, -1, false, false},
      {"short body", Bytes{2, 0, 0, 3, 3, 3, 0}, -1, false, false},
      {"bad extensions", badExt, -1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseServerHello(c.in);
    if (c.want < 0) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->has_value(), c.want == 1);
    if (c.want == 1) {
      EXPECT_EQ((*r)->TLS13, c.tls13);
      EXPECT_EQ((*r)->HelloRetryRequest, c.hrr);
      // The retry case carries its own random, so comparing it with the fixed one would fail.
      if (!c.hrr) {
        EXPECT_EQ((*r)->Random, FixedServerRandom());
      }
    }
  }
}

// A handshake stand-in: sends the (signed) hello, reads `reads` records
// through the client's wrapper and keeps what they gave.
HandshakeFunc ScriptedHandshake(int reads, std::vector<Bytes>* got) {
  // The vector behind got must outlive the handshake, as just the pointer is kept. With reads at 0
  // it is never touched and may be null.
  return [reads, got](ContextPtr, StreamConnPtr c, SessionIDGenerator gen) -> awaitable<Result<component::utls::UConnPtr>> {
    Bytes hello = FixedHello();
    // When a generator is given it signs the hello in place, which must happen before the bytes
    // leave.
    if (gen) {
      if (auto s = gen(hello); !s) co_return s.error();
    }
    if (auto w = co_await c->Write(Record(kHandshake, hello)); !w.ok()) co_return w.error();
    for (int i = 0; i < reads; ++i) {
      // Reads the header first to learn the length, then the payload. The record is kept whole, so
      // tests can also see whether the wrapper changed the header.
      Bytes h(5);
      if (auto s = co_await net::ReadFull(*c, h); !s) co_return s.error();
      Bytes p(size_t(h[3] << 8 | h[4]));
      if (auto s = co_await net::ReadFull(*c, p); !s) co_return s.error();
      h.insert(h.end(), p.begin(), p.end());
      got->push_back(h);
    }
    auto cfg = std::make_shared<component::utls::Config>();
    cfg->ServerName = "site.test";
    // The returned connection wraps the stream, but no TLS handshake has been run on it here.
    co_return component::utls::Client(c, cfg);
  };
}

// A failed read gives an empty buffer, which then fails the caller's comparison.
Bytes ReadN(StreamConn& c, size_t n) {
  Bytes b(n);
  if (!Await(net::ReadFull(c, b)).ok()) return {};
  return b;
}

TEST(ShadowTLSClient, Version2Framing) {
  auto p = MakeTcpPair();
  std::vector<Bytes> got;
  auto client = NewClient({2, "pw", "site.test", ScriptedHandshake(1, &got)});
  ASSERT_TRUE(client.ok());
  Bytes site = Record(kHandshake, B("abc"));
  // Sent before the dial, so the handshake finds its record waiting and no server has to run
  // beside it.
  ASSERT_TRUE(Await(p.server->Write(site)).ok());
  auto conn = Await((*client)->DialContextConn(Context::Background(), p.client));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], site);
  // Takes the client's hello (5 + 77 bytes) off the socket, so that the next read starts at the
  // first data record.
  ReadN(*p.server, 5 + FixedHello().size());
  ASSERT_TRUE(Await((*conn)->Write(B("hello"))).ok());
  ASSERT_TRUE(Await((*conn)->Write(B("again"))).ok());
  // The first record: HMAC-SHA1("pw", every byte received)[:8], then data.
  EXPECT_EQ(Hex(ReadN(*p.server, 18 + 10)), "170303000d2040a1fad4fc0bdb68656c6c6f" "170303000561" "6761696e");
  ASSERT_TRUE(Await(p.server->Write(Record(kApplicationData, B("world")))).ok());
  EXPECT_EQ(Text(ReadN(**conn, 5)), "world");
  // After the handshake a record of the handshake type is not data, and the read must fail.
  ASSERT_TRUE(Await(p.server->Write(Record(kHandshake, B("x")))).ok());
  Bytes b(16);
  EXPECT_FALSE(Await((*conn)->Read(b)).ok());
}

// The site's late records (here: payloads starting "site") are dropped
// until the first record the check refuses; from then on every record is
// data, whatever it holds.
TEST(ShadowTLSClient, Version2DropsTheSitesLateRecords) {
  auto p = MakeTcpPair();
  int asked = 0;
  // The callback stands for the check on late records: true means the record is the site's and is
  // dropped, false lets it through as the first data.
  auto c = NewV2Stream(p.client, RecordReader(*p.client), {}, [&asked](std::span<const uint8_t> payload) {
    ++asked;
    return Text(payload).starts_with("site");
  });
  Bytes in = Concat(Record(kApplicationData, B("site ticket")), Record(kApplicationData, B("site frame")),
                    Record(kApplicationData, B("data;")));
  in = Concat(in, Record(kApplicationData, B("site-like data")));
  ASSERT_TRUE(Await(p.server->Write(in)).ok());
  EXPECT_EQ(Text(ReadN(*c, 5 + 14)), "data;site-like data");
  // Two drops and one refusal; the fourth record is no longer put to the check, though its text
  // would have passed as the site's.
  EXPECT_EQ(asked, 3);
}

struct V3Case {
  const char* name;
  // Gets the keys by reference, because sealing moves their running tags forward and the records
  // must continue where the scripted handshake stopped.
  std::function<Bytes(V3Keys&)> server;  // what the server sends after the switch
  std::string want;                        // read by the client before the end
  bool alert;                              // then a failed read and bad_record_mac
};

TEST(ShadowTLSClient, Version3Records) {
  auto srs = [](V3Keys& k, std::string_view d) {
    Bytes out;
    SealV3(k.SRS, B(d), out);
    return out;
  };
  // A late record of the site, tagged on the same chain as the handshake data rather than on the
  // one for server data.
  auto residual = [](V3Keys& k) {
    Bytes p = RewriteHandshakePayload(k, B("ticket"));
    return Record(kApplicationData, p);
  };
  V3Case cases[] = {
      {"data", [&](V3Keys& k) { return srs(k, "world"); }, "world", false},
      {"residual ticket dropped", [&](V3Keys& k) { return Concat(residual(k), srs(k, "world")); }, "world", false},
      {"residual after data fails",
       [&](V3Keys& k) {
         // Sealed first, though the two chains are separate: the point is the order on the wire.
         // Once a data record has been accepted, the site's chain is refused.
         Bytes a = srs(k, "world");
         return Concat(a, residual(k));
       },
       "world", true},
      {"untagged", [&](V3Keys&) { return Record(kApplicationData, B("plain text")); }, "", true},
      {"tag of the client's direction", [&](V3Keys& k) {
         Bytes out;
         // A record made with the client's own sending key, as if its traffic were echoed back,
         // must not pass for the server's.
         SealV3(k.SRC, B("world"), out);
         return out;
       }, "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MakeTcpPair();
    std::vector<Bytes> got;
    auto client = NewClient({3, "pw", "site.test", ScriptedHandshake(3, &got)});
    ASSERT_TRUE(client.ok());
    // The server's keys come from the password and the random in the ServerHello sent below. The
    // two must use the same random, or the client's checks would fail.
    V3Keys k("pw", FixedServerRandom());
    Bytes site = Record(kHandshake, ServerHello(true));
    Bytes rw = RewriteHandshakePayload(k, B("encrypted extensions"));
    site = Concat(site, Record(kChangeCipherSpec, B("\x01")), Record(kApplicationData, rw));
    ASSERT_TRUE(Await(p.server->Write(site)).ok());
    auto conn = Await((*client)->DialContextConn(Context::Background(), p.client));
    // No TLS 1.3 session came of the stand-in, but the records verified.
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_EQ(got.size(), 3u);
    // The handshake must see the site's original record: XOR undone, tag gone, and the length in
    // the header back from 24 to 20.
    EXPECT_EQ(got[2], Record(kApplicationData, B("encrypted extensions")));
    Bytes hello = ReadN(*p.server, 5 + FixedHello().size());
    ASSERT_FALSE(hello.empty());
    EXPECT_TRUE(VerifySessionID("pw", std::span<const uint8_t>(hello).subspan(5)));
    ASSERT_TRUE(Await((*conn)->Write(B("hello"))).ok());
    // The same bytes as the first record in the wire test, so nothing in the handshake has moved
    // the client's sending tag.
    EXPECT_EQ(Hex(ReadN(*p.server, 14)), "1703030009b8ddd2e868656c6c6f");
    ASSERT_TRUE(Await(p.server->Write(c.server(k))).ok());
    std::string read;
    Bytes b(64);
    // A read may give less than was asked for, so this collects until the wanted length is there.
    // With nothing wanted it does not read, and the failure is left to the alert check.
    while (read.size() < c.want.size()) {
      auto n = Await((*conn)->Read(b));
      if (!n.ok()) break;
      read += Text(std::span<const uint8_t>(b.data(), *n));
    }
    EXPECT_EQ(read, c.want);
    if (c.alert) {
      auto n = Await((*conn)->Read(b));
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().Message(), "shadow-tls: a record from the server failed authentication");
      // A plain alert record: type 0x15, version, length 2, then level 2 (fatal) and 0x14 = 20,
      // bad_record_mac.
      EXPECT_EQ(Hex(ReadN(*p.server, 7)), "15030300020214");
    }
  }
}

TEST(ShadowTLSClient, UnknownVersion) {
  for (int v : {0, 4, -1}) {
    // The version is refused when the client is built, before any handshake, so the null vector is
    // never used.
    auto c = NewClient({v, "pw", "h", ScriptedHandshake(0, nullptr)});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), fmt::format("shadow-tls: unknown version {}", v));
  }
}

}  // namespace
}  // namespace krav::transport::shadowtls

namespace krav::transport::restls {
namespace {

// The script is a comma-separated list whose entries are numbered from 1 in the errors. Hints must
// match exactly: "TLS13" is refused.
TEST(RestlsConfig, ScriptsAndVersionHints) {
  struct Case {
    std::string host, password, hint, script, fingerprint;
    const char* error;  // nullptr: built
    // Each Line holds the size, the number after ? or ~, that sign, and the number after <, with 0
    // for what is not given. So 300?100<1 becomes {300, 100, '?', 1} and 80<2 becomes {80, 0, 0,
    // 2}. Spaces around an entry are ignored, while 16000~1000 is refused although 400~100 has the
    // same form, so the sizes are limited too.
    std::vector<Line> lines;
  } cases[] = {
      {"site.test", "pw", "tls13", "", "", nullptr, {}},
      {"site.test", "pw", "tls12", "300?100<1,400~100,350~100,600~100,300~200,300~100", "chrome", nullptr,
       {{300, 100, '?', 1}, {400, 100, '~', 0}, {350, 100, '~', 0}, {600, 100, '~', 0}, {300, 200, '~', 0},
        {300, 100, '~', 0}}},
      {"site.test", "pw", "tls13", " 250 , 80<2 ", "", nullptr, {{250, 0, 0, 0}, {80, 0, 0, 2}}},
      {"site.test", "pw", "tls14", "", "", "restls: unknown version-hint \"tls14\" (tls12 or tls13)", {}},
      {"site.test", "pw", "", "", "", "restls: unknown version-hint \"\" (tls12 or tls13)", {}},
      {"site.test", "pw", "TLS13", "", "", "restls: unknown version-hint \"TLS13\" (tls12 or tls13)", {}},
      {"", "pw", "tls13", "", "", "restls: host is required", {}},
      {"site.test", "", "tls13", "", "", "restls: password is required", {}},
      {"site.test", "pw", "tls13", "300,,200", "", "restls: bad restls-script line 2: \"\"", {}},
      {"site.test", "pw", "tls13", "300,", "", "restls: bad restls-script line 2: \"\"", {}},
      {"site.test", "pw", "tls13", "0", "", "restls: bad restls-script line 1: \"0\"", {}},
      {"site.test", "pw", "tls13", "-5", "", "restls: bad restls-script line 1: \"-5\"", {}},
      {"site.test", "pw", "tls13", "300?", "", "restls: bad restls-script line 1: \"300?\"", {}},
      {"site.test", "pw", "tls13", "300<x", "", "restls: bad restls-script line 1: \"300<x\"", {}},
      {"site.test", "pw", "tls13", "16000~1000", "", "restls: bad restls-script line 1: \"16000~1000\"", {}},
      {"site.test", "pw", "tls13", "abc", "", "restls: bad restls-script line 1: \"abc\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint + " / " + c.script);
    auto r = NewRestlsConfig(c.host, c.password, c.hint, c.script, c.fingerprint);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Script, c.lines);
    EXPECT_EQ(r->Version, c.hint == "tls12" ? VersionHint::TLS12 : VersionHint::TLS13);
    // The rows name chrome or nothing, and both end as chrome; the safari case below shows that
    // another name is kept.
    EXPECT_EQ(r->ClientFingerprint, "chrome");
  }
  auto safari = NewRestlsConfig("h", "p", "tls13", "", "safari");
  ASSERT_TRUE(safari.ok());
  EXPECT_EQ(safari->ClientFingerprint, "safari");
}

// The settings can be built and checked, but dialling with them ends in a clear error instead of
// an unprotected connection.
TEST(RestlsConfig, DialIsRefused) {
  auto p = testsupport::MakeTcpPair();
  auto cfg = NewRestlsConfig("h", "p", "tls13", "", "");
  ASSERT_TRUE(cfg.ok());
  auto r = testsupport::Await(NewRestls(Context::Background(), p.client, *cfg));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "restls: the Restls protocol is not part of this build");
}

}  // namespace
}  // namespace krav::transport::restls
