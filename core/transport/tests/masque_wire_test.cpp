// CONNECT-IP wire pieces against bytes written out by hand.
#include "transport/masque/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::transport::masque {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds an IPv4 packet with a fixed 20-byte header in front and 0xab for the rest. size must be
// at least 20, since the header copy writes 20 bytes whatever the vector holds. Bytes 10 and 11,
// the header checksum, stay zero until a test has them computed.
Bytes ipv4Packet(size_t size, uint8_t ttl) {
  Bytes p(size, 0xab);
  const uint8_t header[20] = {0x45, 0x00, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0x1c, 0x46,
                              0x40, 0x00, ttl,  0x06, 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  std::copy(std::begin(header), std::end(header), p.begin());
  return p;
}

TEST(MasqueWire, VarintsTakeTheShortestForm) {
  struct Case {
    uint64_t v;
    Bytes bytes;
  };
  // The two top bits of the first byte give the length: 00 one byte, 01 two, 10 four, 11 eight. 63
  // is the last value that fits in six bits, so 64 already takes two bytes, and 15293 = 0x3bbd
  // becomes 0x7bbd once 0x4000 is set.
  const Case cases[] = {{0, {0x00}},
                        {37, {0x25}},
                        {63, {0x3f}},
                        {64, {0x40, 0x40}},
                        {1280, {0x45, 0x00}},
                        {15293, {0x7b, 0xbd}},
                        {16384, {0x80, 0x00, 0x40, 0x00}},
                        {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
                        {151288809941952652ull, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}}};
  for (const Case& c : cases) {
    Bytes out;
    AppendVarint(out, c.v);
    EXPECT_EQ(out, c.bytes) << c.v;
    uint64_t back = 0;
    EXPECT_EQ(ReadVarint(c.bytes, back), c.bytes.size());
    EXPECT_EQ(back, c.v);
    // Without its last byte a varint is incomplete, and the reader returns 0. For the one-byte
    // cases this passes an empty span.
    EXPECT_EQ(ReadVarint(std::span(c.bytes).first(c.bytes.size() - 1), back), 0u) << "short input asks for more";
  }
}

TEST(MasqueWire, DatagramCapsuleOf1280Bytes) {
  const Bytes packet = ipv4Packet(1280, 64);
  const Bytes capsule = DatagramCapsule(packet);
  ASSERT_EQ(capsule.size(), 3u + 1280u);
  // Type 0 takes one byte and the length two: 1280 = 0x0500, with 0x4000 for the two-byte form, is
  // 0x4500. The fourth byte is the packet's own first byte.
  EXPECT_EQ(Bytes(capsule.begin(), capsule.begin() + 4), (Bytes{0x00, 0x45, 0x00, 0x45}));
  WireFrame f;
  auto used = ReadCapsule(capsule, f);
  ASSERT_TRUE(used.ok());
  EXPECT_EQ(*used, capsule.size());
  EXPECT_EQ(f.type, kCapsuleDatagram);
  EXPECT_EQ(Bytes(f.value.begin(), f.value.end()), packet);
}

// ReadCapsule has three outcomes: an error, success with 0 when the capsule has not fully arrived,
// and success with the number of bytes consumed. The frame is looked at only in the last case.
TEST(MasqueWire, CapsuleReaderCases) {
  struct Case {
    std::string name;
    Bytes bytes;
    size_t used;  // 0: needs more
    uint64_t type = 0;
    size_t valueSize = 0;
    std::string error;
  };
  // Just the header, with no value behind it: the refusal comes from the announced length, before
  // any of the value has arrived.
  Bytes big = {0x00, 0x80, 0x01, 0x00, 0x00};  // 65,536 announced
  Bytes max = {0x01, 0x80, 0x00, 0xff, 0xff};
  max.resize(max.size() + 65535);
  // OtherType has a fifth byte that belongs to the next capsule, so 4 are used. In TwoByteType
  // 0x4003 is the longer form of type 3. The eight-byte length holds 65536 again, so the limit
  // applies to the decoded value and not to its encoding.
  const Case cases[] = {
      {"Empty", {}, 0, 0, 0, ""},
      {"TypeOnly", {0x00}, 0, 0, 0, ""},
      {"CutValue", {0x00, 0x03, 0x45, 0x00}, 0, 0, 0, ""},
      {"OtherType", {0x01, 0x02, 0xaa, 0xbb, 0x00}, 4, 1, 2, ""},
      {"TwoByteType", {0x40, 0x03, 0x00}, 3, 3, 0, ""},
      {"MaxLength", max, max.size(), 1, 65535, ""},
      {"TooLong", big, 0, 0, 0, "connect-ip: capsule of 65536 bytes exceeds 65535"},
      {"TooLongEightByteLength", {0x00, 0xc0, 0, 0, 0, 0, 0x01, 0, 0}, 0, 0, 0, "exceeds 65535"},
  };
  for (const Case& c : cases) {
    WireFrame f;
    auto used = ReadCapsule(c.bytes, f);
    if (!c.error.empty()) {
      ASSERT_FALSE(used.ok()) << c.name;
      EXPECT_NE(used.error().Message().find(c.error), std::string::npos) << c.name << ": " << used.error().Message();
      continue;
    }
    ASSERT_TRUE(used.ok()) << c.name;
    EXPECT_EQ(*used, c.used) << c.name;
    if (c.used == 0) continue;
    EXPECT_EQ(f.type, c.type) << c.name;
    EXPECT_EQ(f.value.size(), c.valueSize) << c.name;
  }
}

TEST(MasqueWire, OtherCapsuleBeforeDatagramIsSkippedWhole) {
  Bytes stream = {0x01, 0x02, 0xaa, 0xbb};
  const Bytes packet = ipv4Packet(20, 9);
  const Bytes dg = DatagramCapsule(packet);
  stream.insert(stream.end(), dg.begin(), dg.end());
  std::span<const uint8_t> rest(stream);
  WireFrame f;
  for (;;) {
    auto used = ReadCapsule(rest, f);
    ASSERT_TRUE(used.ok());
    // A 0 would leave rest unchanged and the loop would spin for good, so the test stops here.
    ASSERT_NE(*used, 0u);
    rest = rest.subspan(*used);
    if (f.type == kCapsuleDatagram) break;
  }
  EXPECT_EQ(Bytes(f.value.begin(), f.value.end()), packet);
  EXPECT_TRUE(rest.empty());
}

TEST(MasqueWire, RouteAdvertisementOfTwoRanges) {
  // Type 3, then the length 0x2c = 44: the IPv4 range is 1 + 4 + 4 + 1 = 10 bytes and the IPv6
  // range 1 + 16 + 16 + 1 = 34. A range is version, first address, last address and protocol.
  Bytes want = {0x03, 0x2c, 0x04, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x00, 0x06};
  want.insert(want.end(), 16, 0x00);
  want.insert(want.end(), 16, 0xff);
  want.push_back(0x00);
  EXPECT_EQ(DefaultRouteAdvertisement(), want);
}

TEST(MasqueWire, ControlStreamCarriesDatagramSettings) {
  // Stream type 0, frame type 4 and payload length 5, then two settings of value 1. Identifier
  // 0x33 takes one byte and 0x276 two, as 0x4276, so the payload is 1 + 1 + 2 + 1.
  EXPECT_EQ(ClientControlStreamPrefix(), (Bytes{0x00, 0x04, 0x05, 0x33, 0x01, 0x42, 0x76, 0x01}));
  const Bytes frame = SettingsFrame(std::vector<Setting>{{kSettingExtendedConnect, 1}, {kSettingH3Datagram, 1}});
  WireFrame f;
  auto used = ReadH3Frame(frame, f);
  ASSERT_TRUE(used.ok());
  ASSERT_EQ(*used, frame.size());
  EXPECT_EQ(f.type, kH3FrameSettings);
  auto settings = ReadSettings(f.value);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(*settings, (std::vector<Setting>{{0x08, 1}, {0x33, 1}}));
}

TEST(MasqueWire, H3FrameAndSettingsRejects) {
  WireFrame f;
  auto big = ReadH3Frame(Bytes{0x00, 0x80, 0x01, 0x00, 0x00}, f);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "connect-ip: HTTP/3 frame of 65536 bytes exceeds 65535");
  // 0x42 opens a two-byte identifier whose second byte is not there. The input is a whole frame
  // payload, so this is an error and not a request for more.
  auto cut = ReadSettings(Bytes{0x33, 0x01, 0x42});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().Message(), "connect-ip: malformed SETTINGS frame");
}

TEST(MasqueWire, H3DatagramFraming) {
  const Bytes packet = {0x45, 0x01, 0x02};
  // The packet follows two varints: the stream ID divided by four, and the context ID 0. Stream
  // 256 gives 64, which needs the two-byte form 0x4040.
  EXPECT_EQ(H3Datagram(0, packet), (Bytes{0x00, 0x00, 0x45, 0x01, 0x02}));
  EXPECT_EQ(H3Datagram(256, packet), (Bytes{0x40, 0x40, 0x00, 0x45, 0x01, 0x02}));
  struct Case {
    std::string name;
    Bytes datagram;
    uint64_t stream;
    std::string error;  // "" when the packet comes back
  };
  // OtherStream carries the quarter 1, and the message names the stream it stands for, 4.
  const Case cases[] = {
      {"Stream0", {0x00, 0x00, 0x45, 0x01, 0x02}, 0, ""},
      {"Stream256", {0x40, 0x40, 0x00, 0x45, 0x01, 0x02}, 256, ""},
      {"Empty", {}, 0, "connect-ip: malformed datagram: too short"},
      {"NoContext", {0x00}, 0, "connect-ip: malformed datagram: too short"},
      {"OtherStream", {0x01, 0x00, 0x45}, 0, "connect-ip: datagram for unknown stream 4"},
      {"OtherContext", {0x00, 0x02, 0x45}, 0, "connect-ip: datagram with unknown context ID 2"},
  };
  for (const Case& c : cases) {
    auto got = ReadH3Datagram(c.datagram, c.stream);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(Bytes(got->begin(), got->end()), packet) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST(MasqueWire, TtlSixtyFourLeavesAsSixtyThreeWithItsChecksum) {
  Bytes p = ipv4Packet(20, 64);
  EXPECT_EQ(IPv4HeaderChecksum(p), 0x9c85);
  // ComposeDatagram edits the packet in place. TTL is the high byte of its 16-bit word, so going
  // from 64 to 63 takes 0x0100 off the sum and the complement rises by as much, from 0x9c85 to
  // 0x9d85.
  ASSERT_FALSE(ComposeDatagram(p));
  EXPECT_EQ(p[8], 63);
  EXPECT_EQ((p[10] << 8) | p[11], 0x9d85);
  // A header with its checksum in place sums to 0xffff.
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu);
}

TEST(MasqueWire, OutgoingPacketRules) {
  struct Case {
    std::string name;
    Bytes packet;
    std::string error;
    size_t ttlAt = 0;
    uint8_t ttlAfter = 0;
  };
  Bytes v6(40, 0);
  v6[0] = 0x60;
  v6[7] = 64;
  Bytes v6Last = v6;
  v6Last[7] = 1;
  // An empty packet is no error here. TTL 2 goes out as 1, while TTL 1 is refused because the step
  // down would leave 0.
  const Case cases[] = {
      {"Empty", {}, "", 0, 0},
      {"IPv4Short", Bytes(19, 0x45), "connect-ip: IPv4 packet too short", 0, 0},
      {"IPv4Ttl1", ipv4Packet(20, 1), "connect-ip: datagram TTL too small: 1", 0, 0},
      {"IPv4Ttl0", ipv4Packet(20, 0), "connect-ip: datagram TTL too small: 0", 0, 0},
      {"IPv4Ttl2", ipv4Packet(20, 2), "", 8, 1},
      {"IPv6Short", Bytes(39, 0x60), "connect-ip: IPv6 packet too short", 0, 0},
      {"IPv6", v6, "", 7, 63},
      {"IPv6HopLimit1", v6Last, "connect-ip: datagram Hop Limit too small: 1", 0, 0},
      {"Version5", Bytes(40, 0x50), "connect-ip: unknown IP versions: 5", 0, 0},
  };
  for (const Case& c : cases) {
    Bytes p = c.packet;
    Error e = ComposeDatagram(p);
    if (!c.error.empty()) {
      EXPECT_EQ(e.Message(), c.error) << c.name;
      EXPECT_EQ(p, c.packet) << c.name << ": a dropped packet is left as it was";
      continue;
    }
    EXPECT_FALSE(e) << c.name << ": " << e.Message();
    // 0 means there is no TTL to look at; the empty case reaches this point and has no byte to
    // index.
    if (c.ttlAt != 0) {
      EXPECT_EQ(p[c.ttlAt], c.ttlAfter) << c.name;
    }
  }
}

TEST(MasqueWire, IncomingPacketChecks) {
  struct Case {
    std::string name;
    Bytes packet;
    std::string error;
  };
  // The length is checked against the version's fixed header and TTL plays no part, so TTL 1
  // passes. Unlike on the way out, an empty packet is an error. Version15 is a single byte and
  // still gets the version message.
  const Case cases[] = {
      {"Empty", {}, "connect-ip: empty packet"},
      {"IPv4Of19", Bytes(19, 0x45), "connect-ip: malformed datagram: too short"},
      {"IPv4Of20", Bytes(20, 0x45), ""},
      {"IPv4Ttl1Passes", ipv4Packet(20, 1), ""},
      {"IPv6Of39", Bytes(39, 0x60), "connect-ip: malformed datagram: too short"},
      {"IPv6Of40", Bytes(40, 0x60), ""},
      {"Version0", Bytes(40, 0x00), "connect-ip: unknown IP versions: 0"},
      {"Version15", Bytes(1, 0xf0), "connect-ip: unknown IP versions: 15"},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckIncomingPacket(c.packet).Message(), c.error) << c.name;
}

TEST(MasqueWire, TooBigAnswerForIPv4) {
  const Bytes packet = ipv4Packet(1400, 64);
  auto got = TooBigICMP(packet);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const Bytes& a = *got;
  // An outer IPv4 header, the ICMP header, and the packet's own header with 8 bytes more. The
  // total of 56 is the 0x38 in the length field.
  ASSERT_EQ(a.size(), 20u + 8u + 28u);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), (Bytes{0x45, 0x00, 0x00, 0x38}));
  EXPECT_EQ(a[9], 1);
  EXPECT_EQ(Bytes(a.begin() + 12, a.begin() + 20), (Bytes{0xc0, 0xa8, 0x00, 0xc7, 0xc0, 0xa8, 0x00, 0x01}));
  EXPECT_EQ(OnesComplementSum(std::span(a).first(20)), 0xffffu);
  // Type 3 code 4, next-hop MTU 1280, then the invoking header and 8 bytes.
  EXPECT_EQ(Bytes(a.begin() + 20, a.begin() + 22), (Bytes{0x03, 0x04}));
  EXPECT_EQ(Bytes(a.begin() + 24, a.begin() + 28), (Bytes{0x00, 0x00, 0x05, 0x00}));
  EXPECT_EQ(Bytes(a.begin() + 28, a.end()), Bytes(packet.begin(), packet.begin() + 28));
  EXPECT_EQ(OnesComplementSum(std::span(a).subspan(20)), 0xffffu);
}

TEST(MasqueWire, TooBigAnswerForIPv6) {
  Bytes packet(1500, 0x11);
  packet[0] = 0x60;
  for (size_t i = 8; i < 24; ++i) packet[i] = static_cast<uint8_t>(i);        // source
  for (size_t i = 24; i < 40; ++i) packet[i] = static_cast<uint8_t>(0x80 + i);  // destination
  auto got = TooBigICMP(packet);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const Bytes& a = *got;
  // 1280 is 40 for the IPv6 header, 8 for ICMPv6 and 1232 bytes of the packet. The payload length
  // 0x04d8 is 1240, the last two together.
  ASSERT_EQ(a.size(), 1280u) << "the answer fills the minimum MTU";
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 8), (Bytes{0x60, 0, 0, 0, 0x04, 0xd8, 58, 64}));
  EXPECT_EQ(Bytes(a.begin() + 8, a.begin() + 24), Bytes(packet.begin() + 24, packet.begin() + 40));
  EXPECT_EQ(Bytes(a.begin() + 24, a.begin() + 40), Bytes(packet.begin() + 8, packet.begin() + 24));
  // Bytes 42 and 43 are the checksum. They are compared with themselves here, and the sum at the
  // end checks them.
  EXPECT_EQ(Bytes(a.begin() + 40, a.begin() + 48), (Bytes{0x02, 0x00, a[42], a[43], 0x00, 0x00, 0x05, 0x00}));
  EXPECT_EQ(Bytes(a.begin() + 48, a.end()), Bytes(packet.begin(), packet.begin() + 1232));
  // The checksum covers the pseudo-header: addresses, length, next header.
  Bytes pseudo(a.begin() + 8, a.begin() + 40);
  pseudo.insert(pseudo.end(), {0, 0, 0x04, 0xd8, 0, 0, 0, 58});
  EXPECT_EQ(OnesComplementSum(std::span(a).subspan(40), OnesComplementSum(pseudo)), 0xffffu);
}

TEST(MasqueWire, TooBigAnswerRefusesMalformedPackets) {
  Bytes badIhl = ipv4Packet(20, 64);
  // 0x4f claims 15 words, a 60-byte header, in a packet of 20 bytes.
  badIhl[0] = 0x4f;
  const std::pair<Bytes, std::string> cases[] = {
      {{}, "connect-ip: empty packet"},
      {Bytes(19, 0x45), "connect-ip: malformed datagram: too short"},
      {badIhl, "connect-ip: malformed IPv4 header"},
      {Bytes(40, 0x70), "connect-ip: unknown IP versions: 7"},
  };
  for (const auto& [packet, error] : cases) {
    auto got = TooBigICMP(packet);
    ASSERT_FALSE(got.ok()) << error;
    EXPECT_EQ(got.error().Message(), error);
  }
}

}  // namespace
}  // namespace krav::transport::masque
