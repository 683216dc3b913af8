// Trojan framing over a loopback TCP pair: the key, the header, packets in
// both directions, and the datagram boundaries the packet connection keeps.
#include "transport/trojan/trojan.hpp"

#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::transport::trojan {
namespace {

using testsupport::Await;
using testsupport::Bytes;
using testsupport::MakeTcpPair;

const std::vector<uint8_t> kIPv4Addr = {1, 127, 0, 0, 1, 0x00, 0x35};

// Frames one packet by hand: address, length, two more bytes, payload. The announced length and
// the real payload size are separate arguments, so a case can announce 10 bytes and send 4.
std::vector<uint8_t> Packet(const std::vector<uint8_t>& addr, size_t length, size_t payload, uint8_t fill = 'x') {
  std::vector<uint8_t> out = addr;
  // The length goes out high byte first: 8192 becomes 0x20, 0x00.
  out.push_back(uint8_t(length >> 8));
  out.push_back(uint8_t(length));
  out.push_back('?');  // the two bytes after the length are not checked
  out.push_back('!');
  out.insert(out.end(), payload, fill);
  return out;
}

// Takes the bytes by value so that the coroutine frame owns them while the write is suspended.
awaitable<Status> WriteRaw(StreamConnPtr c, std::vector<uint8_t> b) {
  auto w = co_await c->Write(b);
  if (!w.ok()) co_return w.error();
  co_return Status();
}

// SHA-224 gives 28 bytes, hence 56 hex characters. The second call checks that the same password
// gives the same key.
TEST(TrojanTest, KeyIsLowercaseHexOfSha224) {
  auto key = NewKey("password");
  EXPECT_EQ(std::string(key.begin(), key.end()), "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01");
  EXPECT_EQ(NewKey("password"), key);
}

TEST(TrojanTest, HeaderLayout) {
  auto key = NewKey("pw");
  auto head = EncodeHeader(CommandTCP, kIPv4Addr, key);
  // 56 key characters, CRLF, the command byte, 7 address bytes, CRLF: 68 bytes, which puts the
  // command at offset 58 and the address at 59.
  ASSERT_EQ(head.size(), 56u + 2 + 1 + kIPv4Addr.size() + 2);
  EXPECT_EQ(std::string(head.begin(), head.begin() + 56), std::string(key.begin(), key.end()));
  EXPECT_EQ(head[56], '\r');
  EXPECT_EQ(head[57], '\n');
  EXPECT_EQ(head[58], CommandTCP);
  EXPECT_TRUE(std::equal(kIPv4Addr.begin(), kIPv4Addr.end(), head.begin() + 59));
  EXPECT_EQ(head[head.size() - 2], '\r');
  EXPECT_EQ(head.back(), '\n');

  auto p = MakeTcpPair();
  ASSERT_TRUE(Await(WriteHeader(*p.client, CommandUDP, kIPv4Addr, key)));
  std::vector<uint8_t> got(head.size());
  auto st = Await(net::ReadFull(*p.server, got));
  ASSERT_TRUE(st);
  // The header on the wire was written with the UDP command, so this one byte is all that may
  // differ from the encoded one.
  head[58] = CommandUDP;
  EXPECT_EQ(got, head);
}

TEST(TrojanTest, WritePacketRefusesOverLimit) {
  auto p = MakeTcpPair();
  std::vector<uint8_t> payload(kMaxPacketPayload, 'a');
  auto ok = Await(WritePacket(*p.client, kIPv4Addr, payload));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, kMaxPacketPayload);
  // One byte over the limit turns the accepted payload into a refused one.
  payload.push_back('b');
  auto big = Await(WritePacket(*p.client, kIPv4Addr, payload));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "packet too large");

  // The one packet that went out is whole and alone.
  PacketConn server(p.server);
  // Larger than the biggest packet, so the count below is the packet's own size and not the
  // buffer's.
  std::vector<uint8_t> buf(10000);
  auto r = Await(server.ReadFrom(buf));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->first, kMaxPacketPayload);
  EXPECT_EQ(r->second->String(), "127.0.0.1:53");
}

// One packet on the wire and what ReadPacket makes of it; n is looked at only when error is null.
struct ReadCase {
  const char* name;
  std::vector<uint8_t> wire;
  size_t bufSize;
  const char* error;  // nullptr: success
  size_t n;
};

TEST(TrojanTest, ReadPacketCases) {
  std::vector<uint8_t> domain = {3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 53};
  // Type 4, the 16 bytes of ::1, and port 0x01bb, which is 443.
  std::vector<uint8_t> v6 = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb};
  // The over-limit row sends no payload, so the refusal has to come from the length field alone.
  // In the short-buffer row the 3-byte payload would fit; 258 is one less than the longest SOCKS
  // address (1 + 1 + 255 + 2 = 259).
  ReadCase cases[] = {
      {"limit accepted", Packet(kIPv4Addr, 8192, 8192), 9000, nullptr, 8192},
      {"over limit", Packet(kIPv4Addr, 8193, 0), 9000, "packet invalid", 0},
      {"domain source", Packet(domain, 3, 3), 9000, "parse addr error", 0},
      {"ipv6 source", Packet(v6, 5, 5), 9000, nullptr, 5},
      {"short buffer", Packet(kIPv4Addr, 3, 3), 258, "read addr error", 0},
      {"zero length", Packet(kIPv4Addr, 0, 0), 300, nullptr, 0},
      {"cut payload", Packet(kIPv4Addr, 10, 4), 300, "read packet error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MakeTcpPair();
    // CloseWrite follows the write so that the cut payload meets an end of stream; without it the
    // reader would wait for the missing 6 bytes.
    ASSERT_TRUE(Await(WriteRaw(p.client, c.wire)));
    (void)p.client->CloseWrite();
    std::vector<uint8_t> buf(c.bufSize);
    auto r = Await(ReadPacket(*p.server, buf));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->n, c.n);
      // Nothing is left over because the buffers of the successful rows hold the whole payload.
      EXPECT_EQ(r->remain, 0u);
    }
  }
}

// A buffer shorter than the datagram gets what fits; the rest of that
// datagram is dropped and the next read starts at the next one.
TEST(TrojanTest, ReadFromKeepsDatagramBoundaries) {
  auto p = MakeTcpPair();
  auto wire = Packet(kIPv4Addr, 1000, 1000, 'a');
  auto second = Packet(kIPv4Addr, 5, 5, 'b');
  // Both packets lie back to back in the stream: if the 700 bytes that did not fit were left
  // unread, the second read would take them for an address.
  wire.insert(wire.end(), second.begin(), second.end());
  ASSERT_TRUE(Await(WriteRaw(p.client, wire)));
  PacketConn server(p.server);
  std::vector<uint8_t> buf(300);
  auto r1 = Await(server.ReadFrom(buf));
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(r1->first, 300u);
  EXPECT_EQ(buf[0], 'a');
  auto r2 = Await(server.ReadFrom(buf));
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(r2->first, 5u);
  EXPECT_EQ(buf[0], 'b');
  EXPECT_EQ(r2->second->String(), "127.0.0.1:53");
}

TEST(TrojanTest, WaitReadFromAndWriteTo) {
  auto p = MakeTcpPair();
  PacketConn client(p.client), server(p.server);
  AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(10, 0, 0, 1), 5353);
  ASSERT_TRUE(Await(client.WriteTo(Bytes("hello"), to)));
  // An empty payload still goes out as a packet with its address, which the second wait below
  // receives.
  ASSERT_TRUE(Await(client.WriteTo({}, to)));
  auto r = Await(server.WaitReadFrom());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::string(r->data.begin(), r->data.end()), "hello");
  EXPECT_EQ(r->from->String(), "10.0.0.1:5353");
  // The data is copied into a string before release is called, as the buffer must not be used
  // afterwards. The empty datagram further down carries no release function, so a caller has to
  // test it before calling.
  ASSERT_TRUE(r->release);
  r->release();
  auto z = Await(server.WaitReadFrom());
  ASSERT_TRUE(z) << z.error().Message();
  EXPECT_TRUE(z->data.empty());
  EXPECT_FALSE(z->release);
  EXPECT_EQ(z->from->String(), "10.0.0.1:5353");

  // The announced 9000 bytes are over the limit, and the refusal comes although no payload
  // follows.
  ASSERT_TRUE(Await(WriteRaw(p.client, Packet(kIPv4Addr, 9000, 0))));
  auto bad = Await(server.WaitReadFrom());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "packet invalid");
}

}  // namespace
}  // namespace krav::transport::trojan
