// KIP messages and hellos, the user hash, freshness, table hints, base
// keys and X25519; the address and datagram forms; the legacy HTTP head.
#include "transport/sudoku/address.hpp"
#include "transport/sudoku/config.hpp"
#include "transport/sudoku/httpmask.hpp"
#include "transport/sudoku/kip.hpp"

#include "net/conn/bufio_reader.hpp"
#include "sudoku_conns.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace krav::transport::sudoku {
namespace {

using testing::ChunkConn;
using testsupport::Await;

// Writes the high half of each byte first, in lower case, so wire bytes can be compared as text:
// 0x6b becomes 6b.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s.push_back(d[c >> 4]), s.push_back(d[c & 15]);
  return s;
}
std::vector<uint8_t> V(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Parameters are taken by value because WriteKIPMessage gets only a bare pointer; this frame keeps
// the connection and the payload alive until the write ends.
awaitable<Status> WriteMsg(StreamConnPtr c, uint8_t type, std::vector<uint8_t> p) {
  co_return co_await WriteKIPMessage(c.get(), type, p);
}
awaitable<Result<KIPMessage>> ReadMsg(StreamConnPtr c) { co_return co_await ReadKIPMessage(c.get()); }

TEST(SudokuKip, HeaderAndHelloSizes) {
  auto w = std::make_shared<ChunkConn>();
  ASSERT_TRUE(Await(WriteMsg(w, KIPTypeStartUoT, {})).ok());
  // Reads as the magic "kip", the type 0x12 and a length of zero. A message without payload is
  // still a full six-byte header.
  EXPECT_EQ(Hex(w->Written()), "6b6970120000");
  KIPClientHello h;
  h.Timestamp = 0x0102030405060708;
  // The hint is optional and adds four bytes at the end, 68 to 72, so a decoder can tell from the
  // length alone whether it is there.
  EXPECT_EQ(h.EncodePayload().size(), 68u);
  h.HasTableHint = true;
  h.TableHint = 0xAABBCCDD;
  auto enc = h.EncodePayload();
  ASSERT_EQ(enc.size(), 72u);
  // The number was chosen with eight different bytes, so this pins the byte order, high byte
  // first, as well as the position at the front.
  EXPECT_EQ(Hex(std::span(enc).first(8)), "0102030405060708");
  EXPECT_EQ(Hex(std::span(enc).subspan(68)), "aabbccdd");
  EXPECT_EQ(KIPServerHello{}.EncodePayload().size(), 52u);

  auto back = DecodeKIPClientHelloPayload(enc);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->HasTableHint);
  EXPECT_EQ(back->TableHint, 0xAABBCCDDu);
  EXPECT_EQ(back->Timestamp, h.Timestamp);
  // Two of the hint's four bytes are left. Such a tail is ignored and the hello still decodes,
  // just without a hint; only below 68 bytes does decoding fail.
  enc.resize(70);
  EXPECT_FALSE(DecodeKIPClientHelloPayload(enc)->HasTableHint);
  enc.resize(67);
  EXPECT_EQ(DecodeKIPClientHelloPayload(enc).error().Message(), "kip protocol error: client hello too short");
  EXPECT_TRUE(DecodeKIPClientHelloPayload(enc).error().Is(ErrKIP()));
  // The server hello has no optional part, so one byte less and one byte more than 52 are both
  // refused.
  for (size_t n : {51, 53})
    EXPECT_EQ(DecodeKIPServerHelloPayload(std::vector<uint8_t>(n)).error().Message(),
              "kip protocol error: server hello bad len: " + std::to_string(n));
}

// An input that ends before the first byte gives "EOF", one that ends inside a header or payload
// gives "unexpected EOF". A caller can thus tell a peer that closed between messages from a
// message cut short.
TEST(SudokuKip, MessageFraming) {
  struct Case {
    std::vector<uint8_t> wire;
    std::string err;  // "" for success
  } cases[] = {
      {{'k', 'i', 'p', 5, 0, 0}, ""},
      {{'K', 'I', 'P', 5, 0, 0}, "kip protocol error: bad magic"},
      {{'k', 'i', 'p'}, "unexpected EOF"},
      {{}, "EOF"},
      {{'k', 'i', 'p', 5, 0, 3, 1}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = Await(ReadMsg(std::make_shared<ChunkConn>(c.wire)));
    EXPECT_EQ(r.error().Message(), c.err);
    if (c.err.empty()) EXPECT_TRUE(r->Payload.empty());
  }
  auto w = std::make_shared<ChunkConn>();
  EXPECT_TRUE(Await(WriteMsg(w, 1, std::vector<uint8_t>(65535, 7))).ok());
  // 65535 is the most a two-byte length can state. One byte more is refused before anything is
  // written, which the write count of 1 below confirms; it also shows that header and payload
  // leave in a single write.
  EXPECT_EQ(Await(WriteMsg(w, 1, std::vector<uint8_t>(65536))).error().Message(),
            "kip protocol error: payload too large: 65536");
  EXPECT_EQ(w->writes.size(), 1u);
  auto back = Await(ReadMsg(std::make_shared<ChunkConn>(w->Written())));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Payload.size(), 65535u);
}

TEST(SudokuKip, UserHashFreshnessAndBases) {
  EXPECT_EQ(userHashHex(kipUserHashFromKey("  ")), "0000000000000000");
  // Hex keys hash their bytes, other keys their text.
  EXPECT_NE(kipUserHashFromKey("abcd"), kipUserHashFromKey("abcdx"));
  // Spaces are trimmed, and both spellings decode to the bytes AB CD, so the letter case of a hex
  // key does not change the user.
  EXPECT_EQ(kipUserHashFromKey(" abcd "), kipUserHashFromKey("ABCD"));
  // The limit of 60 is inclusive and holds in both directions: a difference of 60 passes, 61 fails
  // whichever of the two values is ahead.
  EXPECT_TRUE(checkHelloFresh(1000, 1060).ok());
  EXPECT_EQ(checkHelloFresh(1000, 1061).error().Message(), "time skew/replay");
  EXPECT_EQ(checkHelloFresh(1061, 1000).error().Message(), "time skew/replay");

  auto psk = derivePSKDirectionalBases("sudoku");
  // Fixed expected bytes catch a changed derivation, which a test with both ends from the same
  // build would miss because they would still agree with each other.
  EXPECT_EQ(Hex(std::span(psk.c2s).first(8)), "886c446bd4bf7b4f");
  EXPECT_EQ(Hex(std::span(psk.s2c).first(8)), "fef0f6ecb9a1a70d");
  auto a = generateX25519(), b = generateX25519();
  ASSERT_TRUE(a.ok() && b.ok());
  // Each side combines its own private key with the other's public key, and both must arrive at
  // the same secret.
  auto s1 = x25519SharedSecret(a->priv.get(), b->pub), s2 = x25519SharedSecret(b->priv.get(), a->pub);
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_EQ(*s1, *s2);
  KIPNonce n{};
  auto k1 = deriveSessionDirectionalBases("sudoku", *s1, n);
  ASSERT_TRUE(k1.ok());
  // The two directions must not share a base, and the session bases must differ from those of the
  // pre-shared key, or the key exchange would add nothing.
  EXPECT_NE(k1->c2s, k1->s2c);
  EXPECT_NE(k1->c2s, psk.c2s);
  EXPECT_TRUE(x25519SharedSecret(a->priv.get(), std::vector<uint8_t>(31)).error().Message().starts_with(
      "parse peer pub: "));
  // 32 bytes is the right length for a public key, so parsing accepts the zeros and the refusal
  // comes from the exchange itself, under another prefix than the 31-byte input.
  EXPECT_TRUE(x25519SharedSecret(a->priv.get(), std::vector<uint8_t>(32)).error().Message().starts_with("ecdh: "));
  EXPECT_EQ(x25519SharedSecret(nullptr, b->pub).error().Message(), "nil priv");
}

TEST(SudokuKip, TableHints) {
  auto ascii = NewTablesWithCustomPatterns("k", "prefer_ascii", "", {});
  auto customs = NewTablesWithCustomPatterns("k", "prefer_entropy", "", {"xpxvvpvv", "vvpxxpvv"});
  auto other = NewTableWithCustom("k2", "prefer_ascii", "");
  ASSERT_TRUE(ascii.ok() && customs.ok() && other.ok());
  TablePtr a = (*ascii)[0], e0 = (*customs)[0], e1 = (*customs)[1], a2 = *other;
  // The null entry checks that the search steps over empty candidates.
  std::vector<TablePtr> cands = {nullptr, e0, a2, e1};
  KIPClientHello h;
  // Without a hint the table found by probing stands and the candidates do not matter.
  EXPECT_EQ(*ResolveClientHelloTable(e0, cands, h), e0);
  h.HasTableHint = true;
  h.TableHint = e1->hint();
  // A hint that names the selected table is settled without a search, so even an empty candidate
  // list will do. The next line shows that any other hint needs one.
  EXPECT_EQ(*ResolveClientHelloTable(e1, {}, h), e1);
  EXPECT_EQ(ResolveClientHelloTable(e0, {}, h).error().Message(), "no table candidates");
  EXPECT_EQ(ResolveClientHelloTable(nullptr, cands, h).error().Message(), "nil selected table");
  // The hinted table is among the candidates, but it is an entropy table while the probed one is
  // ASCII, so the hint contradicts the bytes already read.
  EXPECT_EQ(ResolveClientHelloTable(a, cands, h).error().Message(),
            fmt::format("table hint {} mismatches probed uplink table", e1->hint()));
  h.TableHint = a2->hint();
  // Both tables are prefer_ascii, under different keys. Here the hint agrees with the probed
  // uplink and replaces the selected table.
  EXPECT_EQ(*ResolveClientHelloTable(a, cands, h), a2);
  h.TableHint = 12345;
  EXPECT_EQ(ResolveClientHelloTable(a, cands, h).error().Message(), "unknown table hint: 12345");
}

TEST(SudokuAddress, EncodeDecode) {
  // In err an "x" accepts any failure and other text must match exactly. An empty hex skips the
  // byte comparison, used for the 255-letter name.
  struct Case {
    std::string in, hex, back, err;
  } cases[] = {
      {"1.2.3.4:80", "01010203040050", "1.2.3.4:80", ""},
      {"[::ffff:1.2.3.4]:80", "01010203040050", "1.2.3.4:80", ""},
      {"[fe80::1%eth0]:443", "04fe80000000000000000000000000000101bb", "[fe80::1]:443", ""},
      {"example.com:53", "030b6578616d706c652e636f6d0035", "example.com:53", ""},
      {"example.com", "", "", "x"},
      {"a:70000", "", "", "x"},
      {std::string(255, 'a') + ":1", "", std::string(255, 'a') + ":1", ""},
      {std::string(256, 'a') + ":1", "", "", "domain too long"},
  };
  // The hex is a type byte, the address and a two-byte port, high byte first: 0050 is 80. A mapped
  // IPv4 address is sent as plain IPv4, and a zone such as %eth0 is lost. A name has a one-byte
  // length before it (0b for the 11 letters of example.com), hence the limit of 255.
  for (const auto& c : cases) {
    auto e = EncodeAddress(c.in);
    if (!c.err.empty()) {
      EXPECT_FALSE(e.ok()) << c.in;
      if (c.err != "x") EXPECT_EQ(e.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(e.ok()) << c.in << ": " << e.error().Message();
    if (!c.hex.empty()) EXPECT_EQ(Hex(*e), c.hex);
    EXPECT_EQ(*DecodeAddressBytes(*e), c.back);
  }
  // The decoder accepts a name of length zero and yields just the port.
  EXPECT_EQ(*DecodeAddressBytes(std::vector<uint8_t>{3, 0, 0, 80}), ":80");
  EXPECT_EQ(DecodeAddressBytes(std::vector<uint8_t>{2, 0}).error().Message(), "unknown address type: 2");
  // The type announces four address bytes but a single one follows, so the input counts as cut
  // short.
  EXPECT_EQ(DecodeAddressBytes(std::vector<uint8_t>{1, 1}).error().Message(), "unexpected EOF");
}

awaitable<Result<Datagram>> ReadDg(StreamConnPtr c) { co_return co_await ReadDatagram(*c); }
awaitable<Status> WriteDg(StreamConnPtr c, std::string a, std::vector<uint8_t> p) {
  co_return co_await WriteDatagram(*c, a, p);
}
// The buffer is local and its content is dropped; callers get only the length and the sender,
// which is enough to see which datagram was returned.
awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFromUoT(std::shared_ptr<UoTPacketConn> u, size_t size) {
  std::vector<uint8_t> b(size);
  co_return co_await u->ReadFrom(b);
}

TEST(SudokuAddress, Datagrams) {
  auto w = std::make_shared<ChunkConn>();
  ASSERT_TRUE(Await(WriteDg(w, "1.2.3.4:5", V("hi"))).ok());
  // Splits into 0007 for the address length, 0002 for the payload length, seven bytes of address
  // with port 5, and 6869 for "hi".
  EXPECT_EQ(Hex(w->Written()), "00070002010102030400056869");
  EXPECT_TRUE(Await(WriteDg(w, "1.2.3.4:5", std::vector<uint8_t>(65535))).ok());
  EXPECT_EQ(Await(WriteDg(w, "1.2.3.4:5", std::vector<uint8_t>(65536))).error().Message(),
            "payload too large: 65536");
  EXPECT_TRUE(Await(WriteDg(w, "x", {})).error().Message().starts_with("encode address: "));
  // Both lengths are zero. The address length is refused as such, without an attempt to decode an
  // empty address.
  auto d = Await(ReadDg(std::make_shared<ChunkConn>(std::vector<uint8_t>{0, 0, 0, 0})));
  EXPECT_EQ(d.error().Message(), "invalid address length: 0");

  // A too large datagram is skipped with "short buffer", one from a domain
  // with the debug line; the next one is read.
  auto s = std::make_shared<ChunkConn>();
  ASSERT_TRUE(Await(WriteDg(s, "1.1.1.1:1", std::vector<uint8_t>(1500, 1))).ok());
  ASSERT_TRUE(Await(WriteDg(s, "example.com:1", V("name"))).ok());
  ASSERT_TRUE(Await(WriteDg(s, "[::1]:9", V("six"))).ok());
  // The three datagrams are replayed from one byte stream, so the reader has to consume each one
  // in full to find the start of the next.
  auto u = NewUoTPacketConn(std::make_shared<ChunkConn>(s->Written()));
  EXPECT_EQ(Await(ReadFromUoT(u, 512)).error().Message(), "short buffer");
  // One call passes over the datagram from example.com and returns the three bytes of "six". It
  // also shows that the failed read before it left the stream at a datagram boundary.
  auto r = Await(ReadFromUoT(u, 512));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->first, 3u);
  EXPECT_EQ(r->second->String(), "[::1]:9");
  EXPECT_EQ(Await(u->WriteTo(V("x"), nullptr)).error().Message(), "address is nil");
}

TEST(SudokuHttpMask, WriterShapes) {
  // Group 1 is the optional path root, group 2 the path and group 3 the Content-Length checked
  // below. The final anchor means that nothing may follow the blank line.
  std::regex post(R"(^POST (/abc)?(/[a-z0-9/]+) HTTP/1\.1\r\nHost: example\.com:8443\r\n[\s\S]*Content-Length: (\d+)(\r\n[\s\S]*)?\r\n\r\n$)");
  // 22 base64 characters and two equals signs are the encoding of 16 bytes, the size a WebSocket
  // key must have. Origin has to be the last header and carries no port.
  std::regex get(R"(^GET (/abc)?/[a-z0-9/]+ HTTP/1\.1\r\n[\s\S]*Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\nOrigin: https://example\.com\r\n\r\n$)");
  int posts = 0, gets = 0;
  // The shape is drawn at random, so many rounds are needed for the counts below to see both. Odd
  // rounds use the root "abc", which must lead the path; even rounds pass the two-part root "a/b"
  // and expect no /abc.
  for (int i = 0; i < 400; ++i) {
    std::string root = i % 2 ? "abc" : "a/b";
    std::string h = randomRequestHeader("example.com:8443", root);
    std::smatch m;
    if (std::regex_match(h, m, post)) {
      ++posts;
      EXPECT_EQ(m[1].matched, i % 2 == 1);
      long len = std::stol(m[3]);
      EXPECT_GE(len, 4096);
      EXPECT_LE(len, 10485760);
      // Not every head has a Referer. When there is one, the 30 characters compared cover the line
      // up to its carriage return, so the port 8443 must be absent.
      if (auto p = h.find("Referer: "); p != std::string::npos)
        EXPECT_EQ(h.substr(p, 30), "Referer: https://example.com/\r");
    } else {
      ASSERT_TRUE(std::regex_match(h, get)) << h;
      ++gets;
    }
  }
  EXPECT_GT(posts, 0);
  EXPECT_GT(gets, 0);
  EXPECT_EQ(joinPathRoot(" /abc/ ", "/session"), "/abc/session");
  EXPECT_EQ(stripPathRoot("abc", "/abc/stream").first, "/stream");
  // A root has to match a whole path segment, so /abcd does not count as being under /abc.
  EXPECT_FALSE(stripPathRoot("abc", "/abcd/stream").second);
  // Four bytes decide: "OPTI" is enough for OPTIONS, three bytes are too few even for GET, and
  // lower case does not count.
  EXPECT_TRUE(LooksLikeHTTPRequestStart(V("OPTI")));
  EXPECT_TRUE(LooksLikeHTTPRequestStart(V("HEAD")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(V("GET")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(V("get ")));
}

// Returns the head together with whatever can still be read after it, so a test can see that no
// byte was swallowed or lost in between. Any read error ends the collection.
awaitable<std::pair<ConsumedHeader, std::string>> Consume(std::vector<std::vector<uint8_t>> chunks) {
  net::BufferedReader r(std::make_shared<ChunkConn>(std::move(chunks)));
  auto h = co_await ConsumeHeader(r);
  std::string rest;
  uint8_t b[100];
  for (;;) {
    auto n = co_await r.Read(b);
    if (!n.ok()) break;
    rest.append(reinterpret_cast<char*>(b), *n);
  }
  co_return std::pair{std::move(h), rest};
}

TEST(SudokuHttpMask, ConsumeHeader) {
  // The blank line that ends the head falls on a chunk boundary, and the lines end in a bare
  // newline. The head must stop right after that newline and leave STREAM to the next reader.
  auto [h, rest] = Await(Consume({V("GET / HTTP/1.1\nHost: x\n"), V("\nSTREAM")}));
  EXPECT_TRUE(h.err.ok());
  EXPECT_EQ(testsupport::Text(h.consumed), "GET / HTTP/1.1\nHost: x\n\n");
  EXPECT_EQ(rest, "STREAM");
  auto [g, grest] = Await(Consume({{0x16, 0x03, 0x01, ' ', 'x', '\n', 'y'}}));
  // The message quotes the first line without its newline, so the y after it does not appear.
  EXPECT_EQ(g.err.Message(), "invalid method or garbage: \x16\x03\x01 x");
  // Without end, a head stops at 32 KiB with every byte kept.
  std::vector<std::vector<uint8_t>> endless = {V("POST / HTTP/1.1\r\n")};
  // 2000 lines of 28 bytes make 56000, well past the limit, and none of them is blank.
  for (int i = 0; i < 2000; ++i) endless.push_back(V("X-Filler: 0123456789abcdef\r\n"));
  auto [big, bigRest] = Await(Consume(endless));
  EXPECT_EQ(big.err.Message(), "http header too large");
  EXPECT_GE(big.consumed.size(), kMaxHTTPHeader);
  // The opening line is 17 bytes, so what was consumed and what is left must add up to 56017. A
  // caller can then pass on everything the peer sent.
  EXPECT_EQ(big.consumed.size() + bigRest.size(), 17 + 2000 * 28u);
}

}  // namespace
}  // namespace krav::transport::sudoku
