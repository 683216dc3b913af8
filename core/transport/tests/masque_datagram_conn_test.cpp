// HTTP datagrams of a CONNECT-IP stream over our QUIC layer on 127.0.0.1.
#include "transport/masque/datagram_conn.hpp"
#include "transport/masque/wire.hpp"
#include "transport/tests/quic_loopback.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace krav::transport::masque {
namespace {

using testsupport::Await;

// Builds an IPv4 UDP packet whose length field matches its size and whose checksum is zero. The
// size must be at least 20 for the header to fit.
std::vector<uint8_t> datagramConnPacket(size_t size, uint8_t ttl) {
  std::vector<uint8_t> p(size, 0x33);
  const uint8_t header[20] = {0x45, 0, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0, 0, 0, 0, ttl, 17,
                              0,    0, 10, 0, 0, 1, 10, 0, 0, 2};
  std::copy(std::begin(header), std::end(header), p.begin());
  return p;
}

// Dials a loopback server and holds both ends. The mutex and accepted are declared before loop
// because the accept callback uses them: they exist before the loop starts and are destroyed after
// it. A failed dial or accept leaves a null pointer, so tests check conn and peer first.
struct MasqueQuicPair {
  // A nonzero size is what tells the other side that DATAGRAM frames may be sent. Both ends use
  // this config, so datagrams can flow either way.
  static quic::Config datagrams() {
    quic::Config c;
    c.MaxDatagramFrameSize = 65535;
    return c;
  }
  MasqueQuicPair()
      : loop(datagrams(), [this](quic::ConnPtr c) {
          std::lock_guard l(mu);
          accepted = c;
        }) {
    auto c = loop.Dial(datagrams());
    if (c.ok()) conn = *c;
    // The dial can finish before the accept callback has run, so this polls for the server's
    // connection, taking the lock for each look.
    testsupport::Eventually([&] {
      std::lock_guard l(mu);
      return accepted != nullptr;
    });
    std::lock_guard l(mu);
    peer = accepted;
  }
  std::mutex mu;
  quic::ConnPtr accepted;
  quic::testing::Loopback loop;
  quic::ConnPtr conn, peer;
};

TEST(MasqueDatagramConn, ReadTakesOnlyItsStreamAndContext) {
  MasqueQuicPair p;
  ASSERT_TRUE(p.conn && p.peer);
  // HTTP datagrams carry the stream ID divided by four, so stream 4 appears on the wire as 1. The
  // hand-made datagram below starts with that 1, and its second byte is context 2.
  DatagramIpConn ip(p.conn, 4);
  const auto good = datagramConnPacket(100, 64);
  ASSERT_FALSE(p.peer->SendDatagram(H3Datagram(0, good)));  // another stream
  ASSERT_FALSE(p.peer->SendDatagram(std::vector<uint8_t>{0x01, 0x02, 0x45}));  // another context
  ASSERT_FALSE(p.peer->SendDatagram(H3Datagram(4, std::vector<uint8_t>(19, 0x45))));  // too short
  ASSERT_FALSE(p.peer->SendDatagram(H3Datagram(4, good)));
  auto got = Await(ip.ReadPacket(Context::Background()));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, good);

  // The batch read drops the same and hands the rest over as they came.
  const std::vector<std::vector<uint8_t>> more = {datagramConnPacket(20, 64), datagramConnPacket(1000, 2),
                                                  datagramConnPacket(300, 9)};
  ASSERT_FALSE(p.peer->SendDatagram(H3Datagram(0, good)));
  for (const auto& m : more) ASSERT_FALSE(p.peer->SendDatagram(H3Datagram(4, m)));
  std::vector<std::vector<uint8_t>> taken;
  std::vector<std::span<const uint8_t>> views;
  while (taken.size() < more.size()) {
    Error e = Await(ip.ReadPackets(Context::Background(), views));
    ASSERT_FALSE(e) << e.Message();
    // A successful call must bring at least one view. Without this check an empty result would
    // keep the loop going.
    ASSERT_FALSE(views.empty());
    for (auto v : views) taken.emplace_back(v.begin(), v.end());
  }
  EXPECT_EQ(taken, more);
}

TEST(MasqueDatagramConn, WriteDecrementsAndAnswersTooBig) {
  MasqueQuicPair p;
  ASSERT_TRUE(p.conn && p.peer);
  DatagramIpConn ip(p.conn, 0);
  // The result has three outcomes: an error, success with no value, and success with a packet to
  // hand back to the sender. A TTL of 1 gives the second.
  auto dropped = ip.WritePacket(datagramConnPacket(40, 1));
  ASSERT_TRUE(dropped.ok());
  EXPECT_FALSE(dropped->has_value());
  auto sent = ip.WritePacket(datagramConnPacket(40, 64));
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  EXPECT_FALSE(sent->has_value());
  auto wire = Await(p.peer->ReceiveDatagram(Context::Background()));
  ASSERT_TRUE(wire.ok()) << wire.error().Message();
  // One byte of stream ID, one of context and 40 of packet. Both packets have this size, and the
  // TTL of 63 below marks the one received as the second.
  ASSERT_EQ(wire->size(), 42u) << "the TTL-1 packet never left";
  EXPECT_EQ((*wire)[0], 0x00);
  EXPECT_EQ((*wire)[1], 0x00);
  EXPECT_EQ((*wire)[2 + 8], 63);

  // Longer than the rewritten header: the rest of the packet follows it
  // unchanged, and the IPv4 checksum is the rewritten header's.
  auto longer = datagramConnPacket(300, 64);
  // A counting pattern shows lost or shifted bytes, which constant filler would hide.
  for (size_t i = 20; i < longer.size(); ++i) longer[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(ip.WritePacket(longer).ok());
  auto composed = longer;
  ASSERT_FALSE(ComposeDatagram(composed));
  auto wire2 = Await(p.peer->ReceiveDatagram(Context::Background()));
  ASSERT_TRUE(wire2.ok()) << wire2.error().Message();
  EXPECT_EQ(*wire2, H3Datagram(0, composed));

  // This packet is too long for one datagram on this connection. The call still succeeds and
  // returns an ICMP message in place of sending.
  const auto big = datagramConnPacket(1400, 64);
  auto answer = ip.WritePacket(big);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  ASSERT_TRUE(answer->has_value());
  const auto& icmp = **answer;
  // Protocol 1 is ICMP. After the 20-byte IP header come type 3 and code 4, fragmentation needed,
  // and the next-hop MTU lies at bytes 26 and 27 as 0x05, 0x00, or 1280.
  EXPECT_EQ(icmp[9], 1);
  EXPECT_EQ(icmp[20], 3);
  EXPECT_EQ(icmp[21], 4);
  EXPECT_EQ((icmp[26] << 8) | icmp[27], 1280);

  ip.Close();
  auto after = ip.WritePacket(datagramConnPacket(40, 64));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), "use of closed network connection");
}

}  // namespace
}  // namespace krav::transport::masque
