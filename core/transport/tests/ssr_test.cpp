// The ShadowsocksR plug-ins: golden bytes from scripts/oracles/ssr_vectors.py
// (a separate transcription on hashlib, hmac and zlib; its fixed inputs
// are the scripted source below), the edge cases of each plug-in, and
// every protocol against the server half of core/testing in both
// directions, the stream cut at random places.
#include "testing/async.hpp"
#include "testing/log.hpp"
#include "testing/recording_conn.hpp"
#include "testing/ssr_server.hpp"
#include "transport/shadowsocks/crypto.hpp"
#include "transport/ssr/obfs.hpp"
#include "transport/ssr/protocol.hpp"
#include "transport/ssr/tools.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <set>
#include <string>

#include "ssr_vectors.inc"

namespace krav::transport::ssr {
namespace {

using namespace krav::testsupport;
using tools::Bytes;

// Random bytes 0x00, 0x01, ... in draw order; the k-th ordinary draw is
// k * 0x9E3779B97F4A7C15; the clock reads 1700000000.
class ScriptedRandom final : public tools::Random {
 public:
  // The counter carries on from one call to the next and wraps after 0xff, so the number, order
  // and size of random draws in the plug-in all shape the bytes that are compared with the oracle.
  // Each comparison therefore needs a fresh instance.
  void Fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = uint8_t(n_++);
  }
  // The counter is raised before the multiplication, so the first draw is the constant itself and
  // not zero. Later products wrap modulo 2^64. These draws leave the byte counter of Fill
  // untouched.
  uint64_t Uint64() override { return ++k_ * 0x9E3779B97F4A7C15ULL; }
  int64_t Now() override { return 1700000000; }

 private:
  uint64_t n_ = 0, k_ = 0;
};

Bytes Hex(std::string_view h) {
  Bytes out;
  // The bound drops a lone last digit instead of reading past the end, and an empty string gives
  // an empty result. std::stoi throws if a pair does not begin with a hex digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string ToHex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Range(uint8_t from, size_t n) {
  Bytes b(n);
  // The value wraps at 256, so a start of 0xa0 with 16 bytes gives 0xa0 to 0xaf.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
  return b;
}

// The oracle's expected bytes were made with fixed inputs, so changing the key or IV constants
// means generating the vectors again.
const Bytes kKey16 = Range(0x40, 16);
const Bytes kKey32 = Range(0x10, 32);
const Bytes kIV16 = Range(0xa0, 16);
const Bytes kAddr = {1, 127, 0, 0, 1, 0, 80};

// Reads handed out in the given pieces; writes recorded.
class ChunkedConn final : public StreamConn {
 public:
  std::vector<Bytes> reads;
  std::vector<Bytes> writes;
  size_t next = 0;
  // One call never joins two pieces, so each boundary in reads is a place where the plug-in sees a
  // short read. Tests may fill reads after the first write, as long as nothing has been read yet.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Running out of pieces is an orderly end of stream, which lets read loops in the tests
    // finish.
    if (next == reads.size()) co_return ErrEof();
    Bytes& r = reads[next];
    size_t n = std::min(b.size(), r.size());
    std::memcpy(b.data(), r.data(), n);
    // What did not fit in the caller's buffer stays at the front of the same piece for the next
    // call; the index moves on only once the piece is used up.
    r.erase(r.begin(), r.begin() + long(n));
    if (r.empty()) ++next;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Each call gets its own entry, so tests can tell whether bytes went out together or in
    // separate writes.
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Error Close() override { return Error(); }
};

// --- tools ---

TEST(SsrTools, XorShiftAgainstOracle) {
  struct Case {
    size_t blockLen;
    int length;  // -1: InitFromBin
    int outputs;
    std::string_view want;
  };
  for (const auto& c : std::vector<Case>{{16, -1, 5, ssr_vectors::k_xorshift_bin},
                                         {16, 300, 3, ssr_vectors::k_xorshift_len300},
                                         {20, -1, 2, ssr_vectors::k_xorshift_bin20}}) {
    // The block is rebuilt for each case because seeding with a length writes into it; a shared
    // block would carry one case's change into the next.
    Bytes block = Range(0, c.blockLen);
    tools::XorShift128Plus g;
    if (c.length < 0)
      g.InitFromBin(block);
    else
      g.InitFromBinAndLength(block, size_t(c.length));
    Bytes got;
    for (int i = 0; i < c.outputs; ++i) {
      uint64_t v = g.Next();
      // Each output is laid out low byte first to match the oracle's text: 0x0102030405060708
      // becomes 08 07 06 05 04 03 02 01.
      for (int j = 0; j < 8; ++j) got.push_back(uint8_t(v >> (8 * j)));
    }
    EXPECT_EQ(ToHex(got), c.want) << c.blockLen << " " << c.length;
  }
}

TEST(SsrTools, SeedingWithLengthWritesTheBlock) {
  Bytes block = Range(0, 16);
  tools::XorShift128Plus g;
  g.InitFromBinAndLength(block, 300);
  // 300 is 0x012c, written low byte first over the first two bytes of the block. The third byte
  // still holds the 2 from Range, so nothing beyond those two is expected to change there.
  EXPECT_EQ(block[0], 0x2c);
  EXPECT_EQ(block[1], 0x01);
  EXPECT_EQ(block[2], 2);
  // 65536 + 300 is taken modulo 65536.
  Bytes other = Range(0, 16);
  tools::XorShift128Plus h;
  h.InitFromBinAndLength(other, 65536 + 300);
  EXPECT_EQ(g.Next(), h.Next());
}

TEST(SsrTools, DigestsAreTheFullLength) {
  auto h1 = tools::HmacMD5(kKey16, tools::AsBytes("x"));
  auto h2 = tools::HmacSHA1(kKey16, tools::AsBytes("x"));
  EXPECT_EQ(h1.size(), 16u);
  EXPECT_EQ(h2.size(), 20u);
  // These are the well-known published digests of "abc" for MD5 and SHA-1, so they check the hash
  // wrappers without the oracle.
  EXPECT_EQ(ToHex(tools::MD5Sum(tools::AsBytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(ToHex(tools::SHA1Sum(tools::AsBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// --- obfs ---

obfs::Base ObfsBase(std::string host, int port, std::string param, int ivSize, tools::RandomPtr rnd) {
  // Tests that pass a null random source check only sizes, ranges and structure; those that
  // compare exact bytes pass a ScriptedRandom. The ticket tests replace the 16-byte key set here
  // with the 32-byte one.
  obfs::Base b;
  b.Host = std::move(host);
  b.Port = port;
  b.Key = kKey16;
  b.IVSize = ivSize;
  b.Param = std::move(param);
  b.Rand = std::move(rnd);
  return b;
}

TEST(SsrObfs, TableAndUnknownName) {
  struct Case {
    std::string name;
    int overhead;
  };
  // The overhead of 5 for the ticket plug-ins equals the record header that RecordsSplitAndPacked
  // steps over. The other plug-ins report none.
  for (const auto& c : std::vector<Case>{{"plain", 0}, {"http_simple", 0}, {"http_post", 0}, {"random_head", 0},
                                         {"tls1.2_ticket_auth", 5}, {"tls1.2_ticket_fastauth", 5}}) {
    auto p = obfs::PickObfs(c.name, ObfsBase("h", 1, "", 16, nullptr));
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ(p->overhead, c.overhead) << c.name;
  }
  // Lookup is exact: a different case, a shortened name and an empty name are all refused, and the
  // message repeats the name as given.
  for (const char* bad : {"Plain", "http", ""}) {
    auto p = obfs::PickObfs(bad, ObfsBase("h", 1, "", 16, nullptr));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), fmt::format("Obfs {} not supported", bad));
  }
  auto plain = obfs::PickObfs("plain", ObfsBase("h", 1, "", 16, nullptr));
  auto c = std::make_shared<RecordingConn>();
  // The plain plug-in hands back the very same connection object, not a wrapper around it.
  EXPECT_EQ(plain->obfs->StreamConn(c), c);
}

TEST(SsrObfs, UserAgentList) {
  auto ua = obfs::UserAgents();
  // The oracle names a user agent by its index, so the length and order of this list are part of
  // what the request vectors depend on.
  ASSERT_EQ(ua.size(), 250u);
  EXPECT_EQ(ua.front(),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
            "Safari/537.36");
  EXPECT_EQ(ua.back(),
            "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/68.0.3440.106 "
            "Safari/537.36");
  for (auto s : ua) EXPECT_NE(s.find("Chrome/"), std::string_view::npos) << s;
}

TEST(SsrObfs, HttpRequestsAgainstOracle) {
  struct Case {
    std::string host;
    int port;
    std::string param;
    bool post;
  };
  // The fourth case separates the extra headers with a real line break, the fifth with a backslash
  // followed by the letter n, so both spellings are exercised.
  std::vector<Case> cases = {{"server.test", 8080, "", false},
                             {"server.test", 80, "", false},
                             {"server.test", 8388, "a.test,b.test", false},
                             {"server.test", 8388, "h.test#X-Test: 1\nX-Other: 2", false},
                             {"server.test", 80, "h.test#X-Test: 1\\nX-Other: 2", false},
                             {"", 8388, "", false},
                             {"server.test", 8388, "", true}};
  // Cases and vectors are paired by index alone, so a case added or moved here needs the same
  // change in the vector list.
  ASSERT_EQ(cases.size(), std::size(ssr_vectors::kHttp));
  Bytes data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    // A new scripted source for each case restarts both counters, which keeps a case's bytes
    // independent of the cases before it.
    auto p = obfs::PickObfs(c.post ? "http_post" : "http_simple",
                            ObfsBase(c.host, c.port, c.param, 16, std::make_shared<ScriptedRandom>()));
    ASSERT_TRUE(p.ok());
    auto rec = std::make_shared<RecordingConn>();
    auto conn = p->obfs->StreamConn(rec);
    auto w = Await(conn->Write(data));
    ASSERT_TRUE(w.ok());
    // The result counts the caller's payload, not the longer request that reaches the wire.
    EXPECT_EQ(*w, data.size());
    std::string want = Text(Hex(ssr_vectors::kHttp[i].hex));
    int ua = ssr_vectors::kHttp[i].userAgent;
    // The vector holds a {UA} mark instead of the long agent text, and the mark is replaced by the
    // list entry. A negative index means there is nothing to fill in.
    if (ua >= 0) {
      size_t at = want.find("{UA}");
      ASSERT_NE(at, std::string::npos);
      want.replace(at, 4, std::string(obfs::UserAgents()[size_t(ua)]));
    }
    // Request head and payload must leave in one write; two would fail here even with the right
    // bytes.
    ASSERT_EQ(rec->writes.size(), 1u);
    EXPECT_EQ(Text(rec->writes[0]), want);
    // Later writes pass unchanged.
    ASSERT_TRUE(Await(conn->Write(B("more"))));
    EXPECT_EQ(Text(rec->writes[1]), "more");
  }
}

TEST(SsrObfs, HttpHeadLengths) {
  // Returns how many payload bytes went into the request path and how many followed as the body.
  // Data is a repeated 'A', which reaches the path as "%41", three characters for each byte.
  auto headOf = [](size_t len) {
    auto p = obfs::PickObfs("http_simple", ObfsBase("h", 80, "", 16, nullptr));
    auto rec = std::make_shared<RecordingConn>();
    auto conn = p->obfs->StreamConn(rec);
    Bytes data(len, 0x41);
    (void)Await(conn->Write(data));
    std::string req = Text(rec->writes[0]);
    // The 5 removes "GET /" from the position of the version text. With 46 bytes in the path that
    // leaves 138 characters, and 138 / 3 gives 46 again.
    size_t path = req.find(" HTTP/1.1") - 5;
    // The 4 is the length of the blank-line marker, so only what follows the head is counted.
    size_t body = req.size() - req.find("\r\n\r\n") - 4;
    return std::pair<size_t, size_t>{path / 3, body};
  };
  // The split point is random, so it is sampled many times and checked against its range; the sum
  // shows that no byte is lost or sent twice.
  for (int i = 0; i < 50; ++i) {
    auto [head, body] = headOf(200);
    EXPECT_GE(head, 46u);
    EXPECT_LE(head, 110u);
    EXPECT_EQ(head + body, 200u);
  }
  // 110 bytes is 64 more than the smallest head of 46. At that size the whole write goes into the
  // path and no body is left.
  auto [head, body] = headOf(110);
  EXPECT_EQ(head, 110u);
  EXPECT_EQ(body, 0u);
}

TEST(SsrObfs, HttpHostChoiceCoversBoth) {
  std::set<std::string> seen;
  // The loop ends as soon as both hosts have appeared. With an even pick, 64 rounds that all give
  // the same host have a chance of 1 in 2^63, so a chance failure is negligible.
  for (int i = 0; i < 64 && seen.size() < 2; ++i) {
    auto p = obfs::PickObfs("http_simple", ObfsBase("h", 80, "one.test,two.test", 0, nullptr));
    auto rec = std::make_shared<RecordingConn>();
    (void)Await(p->obfs->StreamConn(rec)->Write(B("x")));
    std::string req = Text(rec->writes[0]);
    // The 6 skips "Host: ", and the name runs to the end of that header line.
    size_t at = req.find("Host: ") + 6;
    seen.insert(req.substr(at, req.find("\r\n", at) - at));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"one.test", "two.test"}));
}

// The mend: an answer head split across reads is gathered, not "EOF".
TEST(SsrObfs, HttpAnswerGatheredAcrossReads) {
  auto p = obfs::PickObfs("http_simple", ObfsBase("h", 80, "", 0, nullptr));
  auto fake = std::make_shared<ChunkedConn>();
  // The first cut falls inside a header name and the second inside the blank line that ends the
  // head. The third piece holds both the end of the head and the first payload, which must not be
  // dropped.
  fake->reads = {B("HTTP/1.1 200 OK\r\nServ"), B("er: x\r\n\r"), B("\nhello"), B(" world")};
  auto conn = p->obfs->StreamConn(fake);
  std::string got;
  // A buffer of 3 bytes is shorter than "hello", so payload that arrived with the head has to be
  // kept and handed out over several reads.
  uint8_t b[3];
  for (;;) {
    auto n = Await(conn->Read(b));
    // The loop ends on the end of stream that ChunkedConn reports after its last piece. A read of
    // 0 bytes is not treated as an end.
    if (!n.ok()) break;
    got.append(reinterpret_cast<char*>(b), *n);
  }
  EXPECT_EQ(got, "hello world");

  // A head that never ends within 32 KiB is "EOF".
  auto endless = std::make_shared<ChunkedConn>();
  // 40 pieces of 1024 bytes make 40 KiB, which is past the limit, and none of them contains a line
  // break.
  for (int i = 0; i < 40; ++i) endless->reads.push_back(B(std::string(1024, 'a')));
  auto c2 = p->obfs->StreamConn(endless);
  uint8_t big[64];
  // Starts as a success so that the loop below runs at least once; it stops at the first error.
  Result<size_t> r = size_t(0);
  for (int i = 0; i < 3 && r.ok(); ++i) r = Await(c2->Read(big));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrEof());
}

TEST(SsrObfs, RandomHeadHoldsDataUntilTheAnswer) {
  for (int round = 0; round < 30; ++round) {
    auto p = obfs::PickObfs("random_head", ObfsBase("h", 80, "", 16, nullptr));
    auto fake = std::make_shared<ChunkedConn>();
    fake->reads = {B("whatever the server says"), B("data")};
    auto conn = p->obfs->StreamConn(fake);
    // Both writes report full success although their bytes have not been sent yet; only the random
    // head has gone out.
    ASSERT_EQ(*Await(conn->Write(B("first"))), 5u);
    ASSERT_EQ(*Await(conn->Write(B("second"))), 6u);
    ASSERT_EQ(fake->writes.size(), 1u);
    const Bytes& head = fake->writes[0];
    ASSERT_GE(head.size(), 8u);
    ASSERT_LE(head.size(), 103u);
    // The last four bytes of the head are a checksum of those before them: the bitwise complement
    // of zlib's crc32, stored low byte first. The smallest head of 8 bytes is thus 4 random bytes
    // and 4 of checksum.
    uint32_t crc = ~uint32_t(crc32(0, head.data(), uInt(head.size() - 4)));
    uint32_t got = uint32_t(head[head.size() - 4]) | uint32_t(head[head.size() - 3]) << 8 |
                   uint32_t(head[head.size() - 2]) << 16 | uint32_t(head[head.size() - 1]) << 24;
    EXPECT_EQ(crc, got);
    uint8_t b[16];
    // The first read swallows the server's answer and returns 0 bytes, which here means no payload
    // yet and not the end. The same call releases the held data as a single write, in the order it
    // was written.
    EXPECT_EQ(*Await(conn->Read(b)), 0u);
    ASSERT_EQ(fake->writes.size(), 2u);
    EXPECT_EQ(Text(fake->writes[1]), "firstsecond");
    ASSERT_TRUE(Await(conn->Write(B("third"))));
    EXPECT_EQ(Text(fake->writes[2]), "third");
    EXPECT_EQ(Text(std::span<const uint8_t>(b, *Await(conn->Read(b)))), "data");
  }
}

// The server's answer to a captured hello, with valid tags (or not).
Bytes TicketAnswer(const Bytes& hello, size_t total, bool good = true) {
  // The session id starts at 44: 5 bytes of record header, 4 of handshake header, 2 of version, 32
  // of random and 1 of id length. The tags are keyed with it, so an answer fits only the hello it
  // was built from.
  std::span<const uint8_t> id(hello.data() + 44, 32);
  Bytes a(total);
  // The fixed seed gives the same filler in every run.
  std::mt19937 g(7);
  for (auto& b : a) b = uint8_t(g());
  // The server random takes bytes 11 to 42: 22 bytes of filler, then a 10-byte tag over them at
  // 33.
  auto t1 = obfs::TicketTag(kKey32, id, std::span<const uint8_t>(a.data() + 11, 22));
  std::memcpy(a.data() + 33, t1.data(), 10);
  // This tag covers everything before the last 10 bytes, the first tag included, so it has to be
  // computed second. The total must be at least 53, which is 43 bytes up to the end of the first
  // tag plus these 10.
  auto t2 = obfs::TicketTag(kKey32, id, std::span<const uint8_t>(a.data(), total - 10));
  std::memcpy(a.data() + total - 10, t2.data(), 10);
  // Flipping one bit of the last byte spoils the closing tag and leaves the one inside the random
  // intact.
  if (!good) a[total - 1] ^= 1;
  return a;
}

TEST(SsrTicket, HelloAndFinishedAgainstOracle) {
  // Both names are held to the same vectors, so in this exchange they must behave alike.
  for (const char* name : {"tls1.2_ticket_auth", "tls1.2_ticket_fastauth"}) {
    SCOPED_TRACE(name);
    auto base = ObfsBase("example.com", 443, "", 16, std::make_shared<ScriptedRandom>());
    base.Key = kKey32;
    auto p = obfs::PickObfs(name, base);
    ASSERT_TRUE(p.ok());
    auto fake = std::make_shared<ChunkedConn>();
    auto conn = p->obfs->StreamConn(fake);
    ASSERT_EQ(*Await(conn->Write(B("abc"))), 3u);
    ASSERT_EQ(fake->writes.size(), 1u);
    EXPECT_EQ(ToHex(fake->writes[0]), ssr_vectors::k_tls_client_hello);
    // The answer can be built only now, because its tags depend on the session id in the hello
    // just captured.
    fake->reads = {TicketAnswer(fake->writes[0], 129)};
    uint8_t b[16];
    auto r = Await(conn->Read(b));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, 0u);
    ASSERT_EQ(fake->writes.size(), 2u);
    // The whole second write is compared, so the vector covers the held-back "abc" as well as the
    // closing handshake bytes.
    EXPECT_EQ(ToHex(fake->writes[1]), ssr_vectors::k_tls_client_finished);
  }
}

TEST(SsrTicket, AnswerLengthsAndTags) {
  struct Case {
    size_t total;
    bool good;
    std::string err;  // "" accepted
  };
  // 75 and 76 sit on either side of the shortest accepted answer. The third case is long enough,
  // so only its tag can cause the refusal.
  for (const auto& c : std::vector<Case>{{75, true, "tls1.2_ticket_auth too short data"},
                                         {76, true, ""},
                                         {129, false, "tls1.2_ticket_auth hmac verifying failed"}}) {
    SCOPED_TRACE(c.total);
    auto base = ObfsBase("example.com", 443, "", 16, nullptr);
    base.Key = kKey32;
    auto p = obfs::PickObfs("tls1.2_ticket_auth", base);
    auto fake = std::make_shared<ChunkedConn>();
    auto conn = p->obfs->StreamConn(fake);
    ASSERT_TRUE(Await(conn->Write(B("abc"))));
    // The answer is built with at least 76 bytes and then cut, so the 75-byte case is a valid
    // answer lacking its last byte. For the other cases the resize changes nothing.
    Bytes answer = TicketAnswer(fake->writes[0], std::max<size_t>(c.total, 76), c.good);
    answer.resize(c.total);
    fake->reads = {answer};
    uint8_t b[16];
    auto r = Await(conn->Read(b));
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(fake->writes.size(), 2u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      // After a refused answer nothing more may be sent: the hello stays the only write, and the
      // held payload is not released.
      EXPECT_EQ(fake->writes.size(), 1u);
    }
  }
}

TEST(SsrTicket, RecordsSplitAndPacked) {
  auto base = ObfsBase("example.com", 443, "", 16, nullptr);
  base.Key = kKey32;
  auto p = obfs::PickObfs("tls1.2_ticket_auth", base);
  auto fake = std::make_shared<ChunkedConn>();
  auto conn = p->obfs->StreamConn(fake);
  Bytes data(5000, 0x5a);
  ASSERT_TRUE(Await(conn->Write(data)));
  // A TLS application data record: type 0x17, version 3.3, a big-endian length of 5, then the
  // text. The cut after 7 bytes leaves the header and "he" in the first piece.
  Bytes record = {0x17, 0x03, 0x03, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'};
  fake->reads = {TicketAnswer(fake->writes[0], 129), Bytes(record.begin(), record.begin() + 7),
                 Bytes(record.begin() + 7, record.end()), Bytes({0x16, 0x03, 0x03, 0x00, 0x01, 0x00})};
  uint8_t b[16];
  ASSERT_EQ(*Await(conn->Read(b)), 0u);
  // The held-back records follow the Finished in the same write.
  ASSERT_EQ(fake->writes.size(), 2u);
  const Bytes& w = fake->writes[1];
  // The closing handshake bytes fill the first 43 bytes of this write, so the first data record
  // header starts there.
  size_t off = 43, total = 0;
  std::vector<size_t> sizes;
  while (off < w.size()) {
    ASSERT_EQ(w[off], 0x17);
    // The length follows one type byte and two version bytes, high byte first, and excludes the
    // 5-byte header, which is why the step is 5 + n.
    size_t n = size_t(w[off + 3]) << 8 | w[off + 4];
    sizes.push_back(n);
    total += n;
    off += 5 + n;
  }
  EXPECT_EQ(total, 5000u);
  // 100 to 4195 bytes (or all that is left) while more than 2048 remain,
  // then the rest in one.
  size_t left = 5000;
  // Replays the split. If the records were 1000, 2500 and 1500 bytes, the remainder would go 5000,
  // 4000, 1500, and since 1500 is not above 2048 the third record must hold all of it and be the
  // last.
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (left > 2048) {
      EXPECT_TRUE((sizes[i] >= 100 && sizes[i] <= 4195) || sizes[i] == left) << sizes[i];
    } else {
      EXPECT_EQ(sizes[i], left);
      EXPECT_EQ(i + 1, sizes.size());
    }
    left -= sizes[i];
  }
  // A record split over two reads: the first gives 0 bytes.
  EXPECT_EQ(*Await(conn->Read(b)), 0u);
  auto r = Await(conn->Read(b));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Text(std::span<const uint8_t>(b, *r)), "hello");
  // The last piece is a well-formed record of type 0x16, a handshake type, which is refused once
  // application data is expected.
  auto bad = Await(conn->Read(b));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "tls1.2_ticket_auth incorrect magic number");
}

TEST(SsrTicket, ServerNameAndSessionID) {
  struct Case {
    std::string host, param, want;
  };
  // The param takes precedence over the host. An IPv4 host gives an empty server name, and so does
  // a param that ends in a digit: "a.test1" yields nothing and does not fall back to "x.test".
  for (const auto& c : std::vector<Case>{{"1.2.3.4", "", ""}, {"proxy.test", "", "proxy.test"},
                                         {"1.2.3.4", "cdn.test", "cdn.test"}, {"x.test", "a.test1", ""}}) {
    auto base = ObfsBase(c.host, 443, c.param, 16, nullptr);
    base.Key = kKey32;
    auto p = obfs::PickObfs("tls1.2_ticket_auth", base);
    auto f1 = std::make_shared<ChunkedConn>(), f2 = std::make_shared<ChunkedConn>();
    ASSERT_TRUE(Await(p->obfs->StreamConn(f1)->Write(B("a"))));
    ASSERT_TRUE(Await(p->obfs->StreamConn(f2)->Write(B("a"))));
    const Bytes &h1 = f1->writes[0], &h2 = f2->writes[0];
    // Same session id (the client id), different randoms.
    EXPECT_EQ(Bytes(h1.begin() + 44, h1.begin() + 76), Bytes(h2.begin() + 44, h2.begin() + 76));
    // The comparison skips the first 4 bytes of the random, at 11 to 14, and stops before the
    // 10-byte tag at 33. Only the 18 bytes between are required to differ.
    EXPECT_NE(Bytes(h1.begin() + 15, h1.begin() + 33), Bytes(h2.begin() + 15, h2.begin() + 33));
    // Steps from the end of the session id over 30 bytes of cipher suites with their length, 2 of
    // compression methods, 2 of total extension length and a 5-byte first extension, which gives
    // 115. In the server name extension that follows, the name length is at offset 7 and the name
    // at 9, so at 122 and 124.
    size_t p0 = 76 + 30 + 2 + 2 + 5;
    size_t n = size_t(h1[p0 + 7]) << 8 | h1[p0 + 8];
    EXPECT_EQ(std::string(h1.begin() + long(p0 + 9), h1.begin() + long(p0 + 9 + n)), c.want) << c.host;
  }
}

// --- protocols ---

protocol::Base ProtoBase(std::string param, tools::RandomPtr rnd, int overhead = 0) {
  protocol::Base b;
  b.Key = kKey16;
  b.Overhead = overhead;
  b.Param = std::move(param);
  b.Rand = std::move(rnd);
  return b;
}

TEST(SsrProtocol, TableAndUnknownName) {
  struct Case {
    std::string name;
    bool stream, udp;
  };
  // A missing codec is a null pointer and not an error: "origin" has neither kind and
  // "auth_sha1_v4" has none for datagrams, so callers must test the pointer before use.
  for (const auto& c : std::vector<Case>{{"origin", false, false}, {"auth_sha1_v4", true, false},
                                         {"auth_aes128_md5", true, true}, {"auth_aes128_sha1", true, true},
                                         {"auth_chain_a", true, true}, {"auth_chain_b", true, true}}) {
    auto p = protocol::PickProtocol(c.name, ProtoBase("", nullptr));
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ((*p)->NewCodec(kIV16) != nullptr, c.stream) << c.name;
    EXPECT_EQ((*p)->NewPacketCodec() != nullptr, c.udp) << c.name;
  }
  auto bad = protocol::PickProtocol("auth_chain_c", ProtoBase("", nullptr));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "protocol auth_chain_c not supported");
}

TEST(SsrProtocol, AuthPacketsAgainstOracle) {
  struct Case {
    std::string name, param;
    std::string_view want;
  };
  for (const auto& c : std::vector<Case>{{"auth_sha1_v4", "", ssr_vectors::k_auth_sha1_v4_auth},
                                         {"auth_aes128_md5", "", ssr_vectors::k_auth_aes128_md5_auth},
                                         {"auth_aes128_md5", "1234:secret", ssr_vectors::k_auth_aes128_md5_auth_user},
                                         {"auth_chain_a", "", ssr_vectors::k_auth_chain_a_auth}}) {
    SCOPED_TRACE(c.name + " " + c.param);
    // Each case starts with fresh counters, and its first Encode on a new codec yields the opening
    // auth packet that the vector describes.
    auto p = protocol::PickProtocol(c.name, ProtoBase(c.param, std::make_shared<ScriptedRandom>()));
    ASSERT_TRUE(p.ok());
    auto codec = (*p)->NewCodec(kIV16);
    Bytes out;
    ASSERT_TRUE(codec->Encode(out, kAddr).ok());
    EXPECT_EQ(ToHex(out), c.want);
  }
}

TEST(SsrProtocol, ChainBSizeListsAgainstOracle) {
  // Joins each list with commas and puts a semicolon between the two, the form the oracle's text
  // has.
  auto text = [](const protocol::ChainBLists& l) {
    std::string s;
    for (size_t i = 0; i < l.list1.size(); ++i) s += (i ? "," : "") + std::to_string(l.list1[i]);
    s += ";";
    for (size_t i = 0; i < l.list2.size(); ++i) s += (i ? "," : "") + std::to_string(l.list2[i]);
    return s;
  };
  EXPECT_EQ(text(protocol::ChainBSizeLists(kKey16)), ssr_vectors::k_auth_chain_b_lists16);
  EXPECT_EQ(text(protocol::ChainBSizeLists(kKey32)), ssr_vectors::k_auth_chain_b_lists32);
  // Random keys from a fixed seed check the bounds that hold for any key: 4 to 11 entries in the
  // first list, 8 to 23 in the second, both sorted, each entry below 1440.
  std::mt19937 g(3);
  for (int i = 0; i < 200; ++i) {
    Bytes key(16);
    for (auto& b : key) b = uint8_t(g());
    auto l = protocol::ChainBSizeLists(key);
    EXPECT_GE(l.list1.size(), 4u);
    EXPECT_LE(l.list1.size(), 11u);
    EXPECT_GE(l.list2.size(), 8u);
    EXPECT_LE(l.list2.size(), 23u);
    EXPECT_TRUE(std::is_sorted(l.list1.begin(), l.list1.end()));
    EXPECT_TRUE(std::is_sorted(l.list2.begin(), l.list2.end()));
    for (auto v : l.list1) EXPECT_LT(v, 1440);
    for (auto v : l.list2) EXPECT_LT(v, 1440);
  }
}

TEST(SsrProtocol, ChainNoPaddingAboveTheBands) {
  std::array<uint8_t, 16> h{};
  tools::XorShift128Plus g;
  EXPECT_EQ(protocol::ChainAPadding(1441, h, g), 0u);
  EXPECT_NE(protocol::ChainAPadding(1440, h, g), 1441u);
  auto lists = protocol::ChainBSizeLists(kKey16);
  // The two chain rules end at different sizes: chain A is expected to add nothing at 1441, chain
  // B already at 1440.
  EXPECT_EQ(protocol::ChainBPadding(1440, h, g, lists, 4), 0u);
  // The rule reads h and never changes it.
  EXPECT_EQ(h, (std::array<uint8_t, 16>{}));
}

TEST(SsrProtocol, ConnectionIDsShareTheClientID) {
  protocol::AuthData a;
  auto rnd = tools::SystemRandom();
  // Both calls go to one AuthData, which keeps its client id and counts the connection id up by
  // one each time.
  auto x = a.Next(*rnd), y = a.Next(*rnd);
  EXPECT_EQ(x.clientID, y.clientID);
  EXPECT_EQ(y.connectionID, x.connectionID + 1);
  EXPECT_LE(x.connectionID, 0x1000000u);
}

TEST(SsrProtocol, DataLength) {
  struct Case {
    Bytes data;
    size_t lo, hi;
  };
  // A domain name address: type 3, then a name length of 11, with filler up to 200 bytes.
  Bytes name = {3, 11};
  name.resize(200, 'a');
  // The result is the address length plus 0 to 31 random bytes, capped at the data size. The name
  // case gives 1 + 1 + 11 + 2 = 15, so 15 to 46; type 4 gives 1 + 16 + 2 = 19; the unknown type 2
  // counts as 30. The 7-byte address and the single byte are cut to their own size.
  for (const auto& c : std::vector<Case>{{kAddr, 7, 7},
                                         {Bytes(100, 1), 7, 38},
                                         {name, 15, 46},
                                         {Bytes(100, 4), 19, 50},
                                         {Bytes(100, 2), 30, 61},
                                         {Bytes{1}, 1, 1}}) {
    for (int i = 0; i < 40; ++i) {
      size_t n = protocol::GetDataLength(c.data, *tools::SystemRandom());
      EXPECT_GE(n, c.lo);
      EXPECT_LE(n, c.hi);
    }
  }
}

TEST(SsrProtocol, UserParam) {
  // The capture has to exist before the parse that logs the warning.
  LogCapture logs;
  auto rnd = tools::SystemRandom();
  auto u = protocol::ParseUserData(ProtoBase("1234:pw", rnd), "auth_aes128_md5", [](std::string_view s) {
    auto d = tools::MD5Sum(tools::AsBytes(s));
    return Bytes(d.begin(), d.end());
  });
  // 1234 is 0x04d2, stored low byte first in four bytes.
  EXPECT_EQ(u.id, (std::array<uint8_t, 4>{0xd2, 0x04, 0, 0}));
  auto d = tools::MD5Sum(tools::AsBytes("pw"));
  EXPECT_EQ(u.key, Bytes(d.begin(), d.end()));
  // Only the field between the first and second colon becomes the key. With no hash function
  // given, its text is used as it stands.
  auto chain = protocol::ParseUserData(ProtoBase("7:pw:extra", rnd), "auth_chain_a", nullptr);
  EXPECT_EQ(chain.key, B("pw"));
  auto bad = protocol::ParseUserData(ProtoBase("12a4:pw", rnd), "auth_aes128_md5", nullptr);
  // A user id with a letter in it, like a param with no colon further down, leaves the plug-in's
  // own key in use instead of failing.
  EXPECT_EQ(bad.key, kKey16);
  // Waits for the line because it may reach the capture after the parse has returned.
  EXPECT_TRUE(Eventually([&] { return logs.Has("Wrong protocol-param for auth_aes128_md5, only digits are expected before ':'"); }));
  auto none = protocol::ParseUserData(ProtoBase("nocolon", rnd), "auth_chain_a", nullptr);
  EXPECT_EQ(none.key, kKey16);
}

// Client codec against the server half, both directions, the streams cut
// at random places.
struct Pair {
  std::unique_ptr<protocol::Codec> client;
  std::unique_ptr<ssrsrv::Codec> server;
};

// Both halves get the same key and IV, so what one encodes the other can open. The server pointer
// stays null for a name outside the framed protocols, such as "origin".
Pair MakePair(const std::string& name, const std::string& param, int overhead = 0) {
  auto p = protocol::PickProtocol(name, ProtoBase(param, nullptr, overhead));
  // Throws because the fatal gtest assertions cannot be used in a function that returns a value.
  if (!p.ok()) throw std::runtime_error(p.error().Message());
  Pair out;
  out.client = (*p)->NewCodec(kIV16);
  ssrsrv::Settings s;
  s.protocol = name;
  s.protocolParam = param;
  bool chain = name.rfind("auth_chain", 0) == 0;
  auto user = ssrsrv::ParseUser(s, kKey16, chain, name == "auth_aes128_sha1");
  if (name == "auth_sha1_v4") out.server = std::make_unique<ssrsrv::Sha1V4>(kKey16, kIV16);
  if (name.rfind("auth_aes128", 0) == 0)
    out.server = std::make_unique<ssrsrv::AES128>(kKey16, kIV16, user, name == "auth_aes128_sha1");
  if (chain) out.server = std::make_unique<ssrsrv::Chain>(kKey16, kIV16, user, name == "auth_chain_b");
  return out;
}

const std::vector<std::string> kFramed = {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a",
                                          "auth_chain_b"};

TEST(SsrProtocol, RoundTripsInRandomSplits) {
  std::mt19937 g(42);
  for (const auto& name : kFramed) {
    for (const std::string param : {"", "77:user-pw"}) {
      SCOPED_TRACE(name + " " + param);
      auto pr = MakePair(name, param, 5);
      // Up: the address first, then sizes around every boundary.
      Bytes sent, wire;
      for (size_t n : {size_t(7), size_t(0), size_t(1), size_t(1451), size_t(1440), size_t(1441), size_t(2800),
                       size_t(2801), size_t(8100), size_t(8101), size_t(40000)}) {
        Bytes d(n);
        for (auto& b : d) b = uint8_t(g());
        // The first write on a connection has to begin with an address, so the random bytes of the
        // first size are replaced; afterwards sent is no longer empty.
        if (sent.empty()) d = kAddr;
        ASSERT_TRUE(pr.client->Encode(wire, d).ok());
        sent.insert(sent.end(), d.begin(), d.end());
      }
      Bytes got, in;
      for (size_t off = 0; off < wire.size();) {
        // Pieces are 1 to 3000 bytes long, so a cut can fall inside a length field, a tag or the
        // payload.
        size_t n = std::min<size_t>(wire.size() - off, 1 + g() % 3000);
        in.insert(in.end(), wire.begin() + long(off), wire.begin() + long(off + n));
        // The decoder takes whole packets from the front of its input and leaves the rest there
        // for the next piece. An unfinished packet must count as success with nothing new, not as
        // an error.
        ASSERT_TRUE(pr.server->Decode(got, in).ok());
        off += n;
      }
      EXPECT_EQ(got, sent);
      // Down.
      Bytes down, dwire;
      // 70000 is more than a two-byte length field can hold, so the server half must spread it
      // over several packets and the client must join them again.
      for (size_t n : {size_t(3), size_t(1440), size_t(5000), size_t(70000)}) {
        Bytes d(n);
        for (auto& b : d) b = uint8_t(g());
        pr.server->Encode(dwire, d);
        down.insert(down.end(), d.begin(), d.end());
      }
      Bytes dgot, din;
      for (size_t off = 0; off < dwire.size();) {
        size_t n = std::min<size_t>(dwire.size() - off, 1 + g() % 3000);
        din.insert(din.end(), dwire.begin() + long(off), dwire.begin() + long(off + n));
        ASSERT_TRUE(pr.client->Decode(dgot, din).ok());
        off += n;
      }
      EXPECT_EQ(dgot, down);
    }
  }
}

TEST(SsrProtocol, BadServerPackets) {
  struct Case {
    std::string name;
    std::function<void(Bytes&)> spoil;
    std::string err;
    bool raw;  // later input passes unchanged
  };
  // The raw flag tells two kinds of failure apart. A bad check on the length field keeps the codec
  // failing on later input, while a bad length or body check switches it to passing later bytes
  // through.
  std::vector<Case> cases = {
      {"auth_sha1_v4", [](Bytes& w) { w[2] ^= 1; }, "auth_sha1_v4 decode data wrong crc32", false},
      {"auth_sha1_v4",
       [](Bytes& w) {
         // A length of 6 is too short for a packet, and its checksum is made valid again so that
         // decoding gets past the crc32 check and fails on the length itself.
         w[0] = 0;
         w[1] = 6;
         uint32_t c = crc32(0, w.data(), 2);
         w[2] = uint8_t(c);
         w[3] = uint8_t(c >> 8);
       },
       "auth_sha1_v4 decode data wrong length", true},
      {"auth_sha1_v4", [](Bytes& w) { w[w.size() - 1] ^= 1; }, "auth_sha1_v4 decode data wrong adler32", true},
      {"auth_aes128_md5", [](Bytes& w) { w[2] ^= 1; }, "auth_aes128 decode data wrong mac", false},
      {"auth_aes128_md5", [](Bytes& w) { w[w.size() - 1] ^= 1; }, "auth_aes128 decode data wrong checksum", true},
      {"auth_chain_a", [](Bytes& w) { w[w.size() - 1] ^= 1; }, "auth_chain decode data wrong checksum", true},
      {"auth_chain_b", [](Bytes& w) { w[w.size() - 2] ^= 1; }, "auth_chain decode data wrong checksum", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto pr = MakePair(c.name, "");
    Bytes up;
    // The address goes up first, so the server half has read the client's auth packet before it
    // replies.
    ASSERT_TRUE(pr.client->Encode(up, kAddr).ok());
    Bytes addr;
    ASSERT_TRUE(pr.server->Decode(addr, up).ok());
    ASSERT_EQ(addr, kAddr);
    Bytes w;
    pr.server->Encode(w, B("hello"));
    c.spoil(w);
    Bytes out;
    auto st = pr.client->Decode(out, w);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.err);
    // A failed Decode also empties its input, so the bad bytes are not seen again by the next
    // call.
    EXPECT_TRUE(w.empty());
    Bytes later = B("plain bytes"), out2;
    auto st2 = pr.client->Decode(out2, later);
    if (c.raw) {
      EXPECT_TRUE(st2.ok());
      EXPECT_EQ(Text(out2), "plain bytes");
    } else {
      EXPECT_FALSE(st2.ok());
    }
  }
}

// A padding field that points past the packet's tag is refused, not read.
TEST(SsrProtocol, PaddingPastTheTag) {
  // auth_sha1_v4: L = 9, byte 4 = 254.
  {
    auto pr = MakePair("auth_sha1_v4", "");
    // The length is 9, high byte first. Both checksums are filled in correctly below, so only the
    // padding field is wrong: 4 + 254 puts the data at 258, far past the tag at 5.
    Bytes w = {0, 9, 0, 0, 254, 0, 0, 0, 0};
    uint32_t c = crc32(0, w.data(), 2);
    w[2] = uint8_t(c);
    w[3] = uint8_t(c >> 8);
    // The adler32 covers the first five bytes, so it is computed after the crc bytes are in place,
    // and it is stored low byte first.
    uint32_t a = adler32(1, w.data(), 5);
    for (int i = 0; i < 4; ++i) w[5 + size_t(i)] = uint8_t(a >> (8 * i));
    Bytes out;
    auto st = pr.client->Decode(out, w);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "auth_sha1_v4 decode data wrong length");
    EXPECT_TRUE(out.empty());
  }
  // auth_aes128: the same shape under the user key and recv id 1.
  {
    auto pr = MakePair("auth_aes128_md5", "1:pw");
    auto d = tools::MD5Sum(tools::AsBytes("pw"));
    Bytes key(d.begin(), d.end());
    // The packet key is the hashed user key followed by the packet number, 1, as four bytes low
    // byte first.
    key.insert(key.end(), {1, 0, 0, 0});
    // Here the length is low byte first, unlike auth_sha1_v4. The 5 bytes shown plus the 4-byte
    // tag added below make up the 9.
    Bytes w = {9, 0, 0, 0, 200};
    auto t = tools::HmacMD5(key, std::span<const uint8_t>(w.data(), 2));
    w[2] = t[0];
    w[3] = t[1];
    // The closing tag covers the short tag at bytes 2 and 3 as well, so those must be set first.
    auto t2 = tools::HmacMD5(key, w);
    w.insert(w.end(), t2.begin(), t2.begin() + 4);
    Bytes out;
    auto st = pr.client->Decode(out, w);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "auth_aes128 decode data wrong length");
  }
}

TEST(SsrProtocol, Sha1V4Packets) {
  auto pr = MakePair("auth_sha1_v4", "");
  Bytes data(10000, 0x33);
  data[0] = 3;
  data[1] = 36;  // a name of 36 bytes: the head is 40 to 71 bytes
  Bytes w;
  ASSERT_TRUE(pr.client->Encode(w, data).ok());
  // The first packet is the auth packet, whose layout differs; its big-endian length is used only
  // to step over it to the data packets.
  size_t L = size_t(w[0]) << 8 | w[1];
  std::vector<size_t> chunks;
  for (size_t off = L; off < w.size();) {
    size_t n = size_t(w[off]) << 8 | w[off + 1];
    // A padding field below 255 is the padding size itself. A value of 255 means the size is in
    // the next two bytes, high byte first, so 255, 1, 44 stands for 300.
    size_t pad = w[off + 4] < 255 ? w[off + 4] : (size_t(w[off + 5]) << 8 | w[off + 6]);
    // The 8 is 2 bytes of length, 2 of crc and 4 of adler32. The padding size counts its own
    // field, so what remains is payload.
    chunks.push_back(n - 8 - pad);
    off += n;
  }
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], 8100u);
  // The auth packet takes 40 to 71 bytes and the next one 8100, which leaves 1829 to 1860 of the
  // 10000 for the last.
  EXPECT_GE(chunks[1], 10000u - 8100 - 71);
  EXPECT_LE(chunks[1], 10000u - 8100 - 40);
}

TEST(SsrProtocol, AES128Padding) {
  // Once the write reaches 32768 minus the overhead no packet is padded.
  auto pr = MakePair("auth_aes128_md5", "", 9);
  Bytes w;
  // The first Encode produces the auth packet; clearing the buffer afterwards leaves only data
  // packets to walk through.
  ASSERT_TRUE(pr.client->Encode(w, kAddr).ok());
  Bytes big(32768 - 9, 1);
  w.clear();
  ASSERT_TRUE(pr.client->Encode(w, big).ok());
  for (size_t off = 0; off < w.size();) {
    size_t L = size_t(w[off]) | size_t(w[off + 1]) << 8;
    // A padding field of 1 counts just the field byte, so no filler follows it.
    EXPECT_EQ(w[off + 4], 1);
    off += L;
  }
  // A chunk of exactly 1451 bytes: the single padding byte only.
  for (int i = 0; i < 10; ++i) {
    Bytes out;
    ASSERT_TRUE(pr.client->Encode(out, Bytes(1451, 2)).ok());
    // The 9 extra bytes are 2 of length, 2 of short tag, 1 of padding field and 4 of closing tag.
    // Repeating the write guards against random padding that happens to be absent once.
    EXPECT_EQ(out.size(), 1451u + 9);
  }
}

TEST(SsrProtocol, ChainHeaderShape) {
  auto p = protocol::PickProtocol("auth_chain_a", ProtoBase("", nullptr));
  auto c1 = (*p)->NewCodec(kIV16), c2 = (*p)->NewCodec(kIV16);
  Bytes w1, w2;
  ASSERT_TRUE(c1->Encode(w1, kAddr).ok());
  ASSERT_TRUE(c2->Encode(w2, kAddr).ok());
  // 36 bytes of header, then 4 + 7 + r.
  EXPECT_GE(w1.size(), 36u + 11);
  EXPECT_LE(w1.size(), 36u + 11 + 1020);
  // Two connections of one plug-in encode the same address under the same key and IV, yet bytes 4
  // to 11 of their headers must differ.
  EXPECT_NE(Bytes(w1.begin() + 4, w1.begin() + 12), Bytes(w2.begin() + 4, w2.begin() + 12));
}

TEST(SsrProtocol, Datagrams) {
  for (const std::string name : {"auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"}) {
    for (const std::string param : {"", "5:pw"}) {
      SCOPED_TRACE(name + " " + param);
      auto p = protocol::PickProtocol(name, ProtoBase(param, nullptr));
      auto pc = (*p)->NewPacketCodec();
      ssrsrv::Settings s;
      s.protocol = name;
      s.protocolParam = param;
      ssrsrv::Keys k;
      k.key = kKey16;
      auto user = ssrsrv::ParseUser(s, kKey16, name.rfind("auth_chain", 0) == 0, name == "auth_aes128_sha1");
      ssrsrv::PacketCodec server{s, k, user};
      for (size_t n : {size_t(0), size_t(1), size_t(100), size_t(1400)}) {
        Bytes d(n, 0x61);
        Bytes out;
        ASSERT_TRUE(pc->EncodePacket(out, d).ok());
        auto opened = server.Open(out);
        ASSERT_TRUE(opened.ok()) << opened.error().Message();
        EXPECT_EQ(*opened, d);
        // An empty reply may be 8 bytes, which the client refuses.
        if (n == 0) continue;
        // The copy is taken before reply is decoded, so the spoiled packet starts from the sealed
        // bytes whatever decoding does to its input.
        Bytes reply = server.Seal(d), spoiled = reply;
        auto got = pc->DecodePacket(reply);
        ASSERT_TRUE(got.ok()) << got.error().Message();
        EXPECT_EQ(Bytes(got->begin(), got->end()), d);
        spoiled.back() ^= 1;
        auto bad = pc->DecodePacket(spoiled);
        ASSERT_FALSE(bad.ok());
        EXPECT_NE(bad.error().Message().find("wrong checksum"), std::string::npos);
      }
      // Too short for either family: 8 bytes for the chain protocols, 3 for the others. It must be
      // refused for its length before any checksum is looked at.
      Bytes tiny(name.rfind("auth_chain", 0) == 0 ? 8 : 3, 0);
      auto bad = pc->DecodePacket(tiny);
      ASSERT_FALSE(bad.ok());
      EXPECT_NE(bad.error().Message().find("wrong length"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace krav::transport::ssr
