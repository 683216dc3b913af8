// The gost relay request and answer as golden bytes, and the datagram
// framing of an association over a loopback pair.
#include "transport/gost/relay.hpp"

#include "component/tests/oracles/oracle.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/recording_conn.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::transport::gost {
namespace {

using namespace krav::testsupport;
namespace oracle = krav::testsupport::oracle;
using Buf = std::vector<uint8_t>;

std::string Hex(std::span<const uint8_t> b) { return oracle::Hex(b.data(), b.size()); }
// Copies the oracle's bytes into the vector type that the connections and buffers here use.
Buf Unhex(std::string_view h) {
  auto v = oracle::Unhex(h);
  return Buf(v.begin(), v.end());
}

TEST(GostRelayRequest, Golden) {
  struct Case {
    std::string name;
    Request r;
    std::string hex;  // or the error text
    bool fails = false;
  };
  auto req = [](std::optional<std::string> target, uint8_t flags = kFlagConnect, uint16_t net = kNetworkTCP,
                std::string user = "", std::string pass = "") {
    Request r;
    r.flags = flags;
    r.target = std::move(target);
    r.network = net;
    r.username = std::move(user);
    r.password = std::move(pass);
    return r;
  };
  // After version and flags, two bytes give the length of the rest. For ipv4 that is 0x0f = 15: an
  // address block of 3 + 7 bytes and a network block of 3 + 2. A user block goes in front of the
  // network block. A mapped IPv6 address is written as plain IPv4, type 01.
  const std::vector<Case> cases = {
      {"ipv4", req("1.2.3.4:80"), "0101000f" "02000701" "01020304" "0050" "04000200" "00"},
      {"forward", req(std::nullopt), "01010005" "0400020000"},
      {"user only", req(std::nullopt, kFlagConnect, kNetworkTCP, "u"),
       "0101000b" "010003" "0175" "00" "0400020000"},
      {"user and password", req(std::nullopt, kFlagConnect, kNetworkTCP, "ab", "c"),
       "0101000d" "010005" "026162" "0163" "0400020000"},
      {"mapped", req("[::ffff:1.2.3.4]:53", kFlagConnect | kFlagUDP, kNetworkUDP),
       "0181000f" "02000701" "01020304" "0035" "04000200" "01"},
      {"ipv6", req("[2001:db8::1]:443"),
       "0101001b" "02001304" "20010db8000000000000000000000001" "01bb" "0400020000"},
      {"name", req("a.io:8080"), "01010010" "0200080304" "612e696f" "1f90" "0400020000"},
      {"bad target", req("nohost"), "invalid relay target address \"nohost\": ", true},
      {"bad port", req("a.io:http"), "invalid relay target port in \"a.io:http\"", true},
      {"big port", req("a.io:65536"), "invalid relay target port in \"a.io:65536\"", true},
      {"long host", req(std::string(256, 'h') + ":1"), "relay target host too long", true},
      {"long user", req(std::nullopt, kFlagConnect, kNetworkTCP, std::string(256, 'u')),
       "gost relay username or password too long", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = EncodeRequest(c.r);
    if (c.fails) {
      ASSERT_FALSE(b.ok());
      // Only the start of the message is compared, because the expected text for a bad address
      // ends at a colon and leaves the detail after it open.
      EXPECT_EQ(b.error().Message().substr(0, c.hex.size()), c.hex);
      continue;
    }
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ(Hex(*b), c.hex);
  }
  // 255 is the longest name or password a one-byte length can carry. Both together make a block of
  // 2 + 510 = 512 bytes, so the block length needs its high byte too.
  Request big = req("a.io:1", kFlagConnect, kNetworkTCP, std::string(255, 'u'), std::string(255, 'p'));
  ASSERT_TRUE(EncodeRequest(big).ok());
}

TEST(GostRelayResponse, EveryStatus) {
  struct Case {
    std::string hex;
    std::string err;  // "" for success
    size_t consumed;
  };
  // Bytes 3 and 4 give the length of data that is read and dropped. The second row skips three
  // bytes and must leave ff unread, since what follows the answer belongs to the tunnelled stream.
  // For failing rows the consumed count is a filler and is not checked.
  std::vector<Case> cases = {
      {"01000000", "", 4},
      {"01000003" "aabbcc" "ff", "", 7},
      {"01000003" "aabb", "unexpected EOF", 0},
      {"02000000", "gost relay bad version: 2", 0},
      {"0100", "unexpected EOF", 0},
  };
  const char* names[] = {"bad request",      "unauthorized",        "forbidden",
                         "timeout",          "service unavailable", "host unreachable",
                         "network unreachable", "internal server error"};
  // Statuses 1 to 8 have names, found at s − 1; 9 and 0xff cover values beyond the list.
  for (int s = 1; s <= 8; ++s)
    cases.push_back({fmt::format("01{:02x}0000", s),
                     fmt::format("gost relay connect failed with status 0x{:02x} ({})", s, names[s - 1]), 0});
  cases.push_back({"01090000", "gost relay connect failed with status 0x09 (unknown)", 0});
  cases.push_back({"01ff0000", "gost relay connect failed with status 0xff (unknown)", 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    RecordingConn rec;
    rec.input = Unhex(c.hex);
    auto st = Await(ReadResponse(rec));
    if (c.err.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().Message();
      EXPECT_EQ(rec.pos, c.consumed);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
}

TEST(GostRelayPackets, BoundToOneTarget) {
  auto tcp = MakeTcpPair();
  AddrPtr bound = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), 53);
  RelayPacketConn pc(tcp.client, "127.0.0.1:53", bound);
  ASSERT_EQ(*Await(pc.WriteTo(Bytes("hello"), bound)), 5u);
  // A null address stands for the bound target. The result counts the payload alone, without the
  // two length bytes in front.
  ASSERT_EQ(*Await(pc.WriteTo(Bytes("x"), nullptr)), 1u);
  AddrPtr other = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 2), 53);
  auto refused = Await(pc.WriteTo(Bytes("no"), other));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "gost relay udp association is bound to 127.0.0.1:53, got 127.0.0.2:53");
  // The frame length has 16 bits, so 65,535 is the most it can state and 65,536 must be refused
  // rather than wrap to 0.
  auto big = Await(pc.WriteTo(Buf(65536), bound));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "gost relay udp packet too large: 65536");
  // Ten bytes are 2 + 5 for hello and 2 + 1 for x. ReadFull gathers them all, since TCP may
  // deliver the writes in pieces.
  Buf got(10);
  ASSERT_TRUE(Await(net::ReadFull(*tcp.server, got)).ok());
  EXPECT_EQ(Hex(got), "0005" "68656c6c6f" "0001" "78");

  // A datagram longer than the buffer is read whole and cut.
  ASSERT_TRUE(Await(tcp.server->Write(Unhex("0004" "61626364" "0001" "7a"))).ok());
  Buf small(2);
  auto r = Await(pc.ReadFrom(small));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, 2u);
  EXPECT_EQ(Text(small), "ab");
  EXPECT_EQ(r->second->String(), "127.0.0.1:53");
  // This read must begin at the next frame's length. Had c and d been left in the stream, their
  // bytes 63 64 would be taken for a length of 25,444.
  r = Await(pc.ReadFrom(small));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, 1u);
  EXPECT_EQ(small[0], 'z');
}

}  // namespace
}  // namespace krav::transport::gost
