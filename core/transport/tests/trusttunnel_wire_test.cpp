// TrustTunnel's bytes: the 16-byte address form, Basic credentials, and the
// UDP frames as the two packet ends write and read them over a body.
#include "net/deadline/pipe.hpp"
#include "testing/async.hpp"
#include "testing/recording_conn.hpp"
#include "transport/trusttunnel/packet.hpp"
#include "transport/trusttunnel/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::transport::trusttunnel {
namespace {

using testsupport::Await;
using testsupport::RecordingConn;

// Gives two lowercase digits per byte, high half first, with no separators, so n bytes become 2n
// characters and a failed comparison prints readable wire bytes.
std::string ttHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The parse result is dereferenced unchecked, so the argument must be an address literal that
// parses.
IpAddr ttIp(std::string_view s) { return *IpAddr::Parse(s); }

// Each address is written to 16 bytes and read back. IPv4 goes behind twelve zero bytes, not in
// the ::ffff: mapped form, so a mapped address stays distinct from the plain one. All zeros reads
// back as the IPv4 0.0.0.0.
TEST(TrustTunnelWire, AddressForm) {
  struct Case {
    const char* ip;
    const char* wire;
    const char* readBack;
  } cases[] = {
      {"192.0.2.1", "000000000000000000000000c0000201", "192.0.2.1"},
      {"::1", "00000000000000000000000000000001", "::1"},
      {"::ffff:192.0.2.1", "00000000000000000000ffffc0000201", "::ffff:192.0.2.1"},
      {"2001:db8::1", "20010db8000000000000000000000001", "2001:db8::1"},
      {"0.0.0.0", "00000000000000000000000000000000", "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto wire = buildPaddingIP(ttIp(c.ip));
    EXPECT_EQ(ttHex(wire), c.wire);
    IpAddr back = parse16BytesIP(wire);
    EXPECT_EQ(back.String(), c.readBack);
    // The family is checked as well as the text: the mapped address must come back as IPv6, not be
    // folded into IPv4.
    EXPECT_EQ(back.Is4(), ttIp(c.readBack).Is4());
  }
  // Only 0.0.0.1 is taken for IPv6: the loopback.
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  EXPECT_TRUE(parse16BytesIP(one).Is6());
  // With any other last byte, twelve leading zeros mean IPv4, so ::2 would not survive the trip
  // and comes back as 0.0.0.2.
  one[15] = 2;
  EXPECT_EQ(parse16BytesIP(one), IpAddr::V4(0, 0, 0, 2));
}

TEST(TrustTunnelWire, BasicAuth) {
  struct Case {
    const char* value;
    // Tells a refused header from valid credentials that are both empty: the two leave user and
    // password as empty strings.
    bool ok;
    const char* user;
    const char* password;
  } cases[] = {
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},
      {"basic dXNlcjpwYXNz", true, "user", "pass"},
      {"BASIC dXNlcjpwYXNz", true, "user", "pass"},
      {"Basic Og==", true, "", ""},
      {"Basic dTpwOnE=", true, "u", "p:q"},   // split at the first ":"
      {"Basic dXNlcg==", false, "", ""},      // "user": no ":"
      {"Basic ***", false, "", ""},           // not Base64
      {"Basic Og", false, "", ""},            // padding required
      {"Bearer dXNlcjpwYXNz", false, "", ""},
      {"Basic", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    BasicAuth a = parseBasicAuth(c.value);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.password, c.password);
  }
  EXPECT_EQ(BasicAuthValue("", ""), "Basic Og==");
  EXPECT_EQ(BasicAuthValue("user", "pass"), "Basic dXNlcjpwYXNz");

  // bob has an empty password on purpose: he must be accepted with it, while the unknown carol is
  // refused even with a password that belongs to another user.
  Users users{{"alice", "secret"}, {"bob", ""}};
  EXPECT_TRUE(CheckUser(users, parseBasicAuth(BasicAuthValue("alice", "secret"))));
  EXPECT_FALSE(CheckUser(users, parseBasicAuth(BasicAuthValue("alice", "secreT"))));
  // A password that merely starts with the right one must fail too.
  EXPECT_FALSE(CheckUser(users, parseBasicAuth(BasicAuthValue("alice", "secret2"))));
  EXPECT_FALSE(CheckUser(users, parseBasicAuth(BasicAuthValue("carol", "secret"))));
  EXPECT_TRUE(CheckUser(users, parseBasicAuth(BasicAuthValue("bob", ""))));
  EXPECT_FALSE(CheckUser(users, parseBasicAuth("Basic dXNlcg==")));
}

TEST(TrustTunnelWire, UserAgents) {
  EXPECT_EQ(TcpUserAgent(), std::string("windows ") + std::string(CoreName) + "/" + std::string(CoreVersion));
  EXPECT_EQ(AppName(), CoreName);
  // 41 is the fixed part: 4 bytes of length, two addresses with ports of 18 each, and 1 byte for
  // the name's length.
  EXPECT_EQ(ClientHeadSize(), 41 + CoreName.size());
}

// The length field as the server reads a client frame, and the client a
// server frame.
TEST(TrustTunnelWire, FrameLengths) {
  std::vector<uint8_t> head(ClientHeadSize());
  ASSERT_TRUE(PutClientHead(head, {IpAddr::V4(192, 0, 2, 1), 53}, 0).ok());
  EXPECT_EQ(ttHex(std::span(head).first(4)), "0000002b");  // 37 + 6
  auto f = DecodeClientFrame(head);
  ASSERT_TRUE(f.ok());
  // The length field does not count its own 4 bytes: 43 on the wire makes a frame of 47, the whole
  // head.
  EXPECT_EQ(f->size, head.size());
  EXPECT_TRUE(f->payload.empty());
  EXPECT_EQ(f->addr.String(), "192.0.2.1:53");

  std::vector<uint8_t> sh(kServerHead);
  ASSERT_TRUE(PutServerHead(sh, {ttIp("2001:db8::1"), 443}, 0).ok());
  EXPECT_EQ(ttHex(std::span(sh).first(4)), "00000024");  // 36
  auto g = DecodeServerFrame(sh);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->size, 40u);
  EXPECT_EQ(g->addr.String(), "[2001:db8::1]:443");

  // One less than the 36 bytes that two addresses with ports take, so no valid frame can carry it.
  // The changed byte stays in sh for the partial read below.
  sh[3] = 35;
  auto bad = DecodeServerFrame(sh);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid udp length: 35");

  // A client frame whose length leaves no room for its name.
  head[3] = uint8_t(36 + CoreName.size());
  auto badc = DecodeClientFrame(head);
  ASSERT_FALSE(badc.ok());
  EXPECT_EQ(badc.error().Message(), "invalid udp length: " + std::to_string(36 + CoreName.size()));

  // Part of a frame: what is still missing.
  auto part = DecodeServerFrame(std::span(sh).first(10));
  ASSERT_TRUE(part.ok());
  // Counted to the end of the 40-byte head, 40 - 10 = 30. The length here is still the bad 35, yet
  // the call succeeds, so the length is judged only once the whole head is there.
  EXPECT_EQ(part->need, 30u);

  EXPECT_EQ(PutServerHead(sh, {IpAddr(), 1}, 0).error().Message(), "only support IP");
}

TEST(TrustTunnelWire, ClientWritesWithAndWithoutHeadroom) {
  // No headroom: the head, then the payload.
  {
    RecordingConn body;
    std::vector<uint8_t> payload(100, 0xab);
    // The payload fills the buffer from its first byte, so the head cannot go in front and takes a
    // write of its own.
    auto b = buf::Buffer::NewSize(100);
    std::memcpy(b.Extend(100).data(), payload.data(), 100);
    auto st = Await(WritePacketToServer(body, std::move(b), SocksAddr(IpAddr::V4(192, 0, 2, 1), 53)));
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_EQ(body.writes.size(), 2u);
    // 41 fixed bytes and the 6 of the name. The sizes and bytes here are literals, so a change of
    // CoreName must be carried into them.
    EXPECT_EQ(body.writes[0].size(), 47u);
    EXPECT_EQ(ttHex(std::span(body.writes[0]).first(4)), "0000008f");  // 143
    // The first address and port, 18 bytes, are left zero by the client; the destination follows
    // in the second slot.
    EXPECT_EQ(ttHex(std::span(body.writes[0]).subspan(4, 18)), std::string(36, '0'));
    // The destination's 16 bytes, port 53 as 0035, then 06, the length of the name.
    EXPECT_EQ(ttHex(std::span(body.writes[0]).subspan(22, 19)), "000000000000000000000000c00002010035" "06");
    EXPECT_EQ(testsupport::Text(std::span(body.writes[0]).subspan(41)), "Pardex");
    EXPECT_EQ(body.writes[1], payload);
  }
  // The writers' headroom: one write.
  {
    RecordingConn body;
    auto b = buf::Buffer::NewSize(296 + 100);
    b.Extend(296 + 100);
    // Moving the start forward leaves 296 free bytes before the 100 of payload, more than the
    // 47-byte head needs, so head and payload leave together as 147 bytes.
    b.Advance(296);
    auto st = Await(WritePacketToServer(body, std::move(b), SocksAddr(ttIp("::1"), 53)));
    ASSERT_TRUE(st.ok());
    ASSERT_EQ(body.writes.size(), 1u);
    EXPECT_EQ(body.writes[0].size(), 147u);
    auto f = DecodeClientFrame(body.writes[0]);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->addr.String(), "[::1]:53");
    EXPECT_EQ(f->payload.size(), 100u);
  }
  // A name is refused before anything is written.
  {
    RecordingConn body;
    auto b = buf::Buffer::NewSize(10);
    b.Extend(10);
    auto st = Await(WritePacketToServer(body, std::move(b), SocksAddr::FromHost("example.com", 53)));
    EXPECT_EQ(st.error().Message(), "only support IP");
    EXPECT_TRUE(body.writes.empty());
  }
}

TEST(TrustTunnelWire, ServerWritesAndFlushes) {
  RecordingConn body;
  int flushes = 0;
  // Counts its calls, to show that each packet is flushed once, including the one without payload.
  Flusher flush = [&] {
    ++flushes;
    return Status{};
  };
  // Exactly the server head's 40 bytes are kept free before the 3 of payload, so the frame goes
  // out as one write of 43.
  auto b = buf::Buffer::NewSize(40 + 3);
  b.Extend(43);
  b.Advance(40);
  std::memcpy(b.Bytes().data(), "abc", 3);
  ASSERT_TRUE(Await(WritePacketToClient(body, std::move(b), SocksAddr(IpAddr::V4(10, 0, 0, 1), 5353), flush)).ok());
  auto empty = buf::Buffer::NewSize(64);
  ASSERT_TRUE(Await(WritePacketToClient(body, std::move(empty), SocksAddr(IpAddr::V4(10, 0, 0, 2), 53), flush)).ok());
  EXPECT_EQ(flushes, 2);
  ASSERT_EQ(body.writes.size(), 2u);  // one write each: the empty one has no payload write
  EXPECT_EQ(body.writes[0].size(), 43u);
  EXPECT_EQ(body.writes[1].size(), 40u);

  // The client reads both back, the empty one as an empty datagram.
  RecordingConn client;
  // The two frames are joined into one stream, so the client has to find the boundary from the
  // length field alone.
  client.input = body.All();
  auto rb = buf::Buffer::NewPacket();
  auto a = Await(ReadPacketFromServer(client, rb));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->String(), "10.0.0.1:5353");
  EXPECT_EQ(testsupport::Text(rb.Bytes()), "abc");
  auto rb2 = buf::Buffer::NewPacket();
  auto a2 = Await(ReadPacketFromServer(client, rb2));
  ASSERT_TRUE(a2.ok());
  EXPECT_EQ(a2->String(), "10.0.0.2:53");
  EXPECT_EQ(rb2.Len(), 0u);
  // The input ends exactly between frames, which is a plain EOF; an end inside a frame gives
  // "unexpected EOF" instead.
  EXPECT_EQ(Await(ReadPacketFromServer(client, rb2)).error(), ErrEof());
}

// A payload larger than the reader's room fails with "short buffer" and
// the frame is skipped whole, so the next frame still reads.
TEST(TrustTunnelWire, ShortBufferSkipsTheFrame) {
  RecordingConn wire;
  // Two frames: 20 bytes of 'b' from the first pair, then 5 bytes of 'c' from the second. Only the
  // second fits the reader's 10 bytes.
  for (auto [ip, n] : {std::pair{1, 20}, std::pair{2, 5}}) {
    auto b = buf::Buffer::NewSize(400);
    b.Extend(296 + size_t(n));
    b.Advance(296);
    std::memset(b.Bytes().data(), 'a' + ip, size_t(n));
    ASSERT_TRUE(Await(WritePacketToServer(wire, std::move(b), SocksAddr(IpAddr::V4(192, 0, 2, uint8_t(ip)), 53))).ok());
  }
  RecordingConn server;
  server.input = wire.All();
  std::vector<uint8_t> small(10);
  auto b = buf::Buffer::With(small);
  auto r = Await(ReadPacketFromClient(server, b));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), net::deadline::ErrShortBuffer());
  // The failed read leaves nothing in the buffer, so the same one can be handed to the next read.
  EXPECT_EQ(b.Len(), 0u);
  auto r2 = Await(ReadPacketFromClient(server, b));
  ASSERT_TRUE(r2.ok()) << r2.error().Message();
  EXPECT_EQ(r2->String(), "192.0.2.2:53");
  // Had the 20 bytes of the first payload not been consumed, this read would have taken some of
  // them for a head.
  EXPECT_EQ(testsupport::Text(b.Bytes()), "ccccc");
}

// Each input stops a read at a different stage: before the first byte, 20 bytes into the 40-byte
// head, at the length check of a complete head, and 2 bytes into a payload announced as 10.
TEST(TrustTunnelWire, ReadErrorsComeBackUnchanged) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::string error;
  } cases[] = {
      {"nothing", {}, "EOF"},
      {"half a head", std::vector<uint8_t>(20), "unexpected EOF"},
      {"length 35", [] {
         std::vector<uint8_t> v(40);
         v[3] = 35;
         return v;
       }(), "invalid udp length: 35"},
      {"payload cut", [] {
         std::vector<uint8_t> v(42);
         v[3] = 36 + 10;
         return v;
       }(), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConn body;
    body.input = c.input;
    auto b = buf::Buffer::NewPacket();
    auto r = Await(ReadPacketFromServer(body, b));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace krav::transport::trusttunnel
