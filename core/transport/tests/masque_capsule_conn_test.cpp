// DATAGRAM capsules over a byte stream, against a TCP peer on 127.0.0.1.
#include "transport/masque/capsule_conn.hpp"
#include "transport/masque/wire.hpp"

#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::transport::masque {
namespace {

using testsupport::Await;
using testsupport::MakeTcpPair;

// Builds an IPv4 UDP packet with a 20-byte header and 0x5a filler. The size must be at least 20,
// because the header copy writes 20 bytes whatever the vector holds. The total length is
// big-endian, so 1280 becomes 0x05, 0x00. The checksum bytes stay zero, so a valid sum on the wire
// has to come from the sender.
std::vector<uint8_t> capsuleConnPacket(size_t size, uint8_t ttl) {
  std::vector<uint8_t> p(size, 0x5a);
  const uint8_t header[20] = {0x45, 0, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0, 0, 0, 0, ttl, 17,
                              0,    0, 10, 0, 0, 1, 10, 0, 0, 2};
  std::copy(std::begin(header), std::end(header), p.begin());
  return p;
}

// Both arguments are taken by value, so the coroutine frame keeps the connection and the bytes
// alive while the write is suspended.
awaitable<Result<size_t>> capsuleConnSend(StreamConnPtr c, std::vector<uint8_t> b) { co_return co_await c->Write(b); }

// A TCP read may return fewer bytes than asked for, so this loops until n have come. An error or a
// zero read ends it early with a short vector, which is why callers compare the size or the whole
// content.
awaitable<std::vector<uint8_t>> capsuleConnReadExactly(StreamConnPtr c, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    auto r = co_await c->Read(std::span(out).subspan(got));
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  co_return out;
}

TEST(MasqueCapsuleConn, ReadSkipsOtherCapsulesAndDropsMalformedPackets) {
  auto pair = MakeTcpPair();
  CapsuleIpConn conn(pair.client);
  const auto good = capsuleConnPacket(1280, 1);  // incoming packets are not decremented
  // A capsule of type 1 with a two-byte value. The reader has to use its length to step over it.
  std::vector<uint8_t> stream = {0x01, 0x02, 0xaa, 0xbb};
  // The 19-byte payload is one byte short of the smallest IPv4 header, and the next one is empty.
  // Both are dropped without an error, and the good packet follows them.
  for (const auto& part : {DatagramCapsule(std::vector<uint8_t>(19, 0x45)), DatagramCapsule({}), DatagramCapsule(good)})
    stream.insert(stream.end(), part.begin(), part.end());
  ASSERT_TRUE(Await(capsuleConnSend(pair.server, stream)).ok());
  // A single call has to pass three unusable capsules before it returns. The TTL of 1 would be
  // fatal on the write path but comes through here untouched.
  auto got = Await(conn.ReadPacket());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, good);
}

// The batch read: what one read brought, views in order, the same drops;
// a capsule cut across two writes comes whole in a later call.
TEST(MasqueCapsuleConn, ReadPacketsHandsOverWholePacketsInOrder) {
  auto pair = MakeTcpPair();
  CapsuleIpConn conn(pair.client);
  const std::vector<std::vector<uint8_t>> packets = {capsuleConnPacket(20, 64), capsuleConnPacket(1280, 1),
                                                     capsuleConnPacket(600, 3)};
  std::vector<uint8_t> stream = {0x01, 0x02, 0xaa, 0xbb};
  for (const auto& part : {DatagramCapsule(packets[0]), DatagramCapsule(std::vector<uint8_t>(19, 0x45)),
                           DatagramCapsule(packets[1]), DatagramCapsule(packets[2])})
    stream.insert(stream.end(), part.begin(), part.end());
  // The last capsule is 603 bytes: one for the type, two for the length and 600 of packet. The
  // first write therefore carries 503 bytes of it, header included.
  const size_t cut = stream.size() - 100;  // inside the last capsule
  ASSERT_TRUE(Await(capsuleConnSend(pair.server, std::vector<uint8_t>(stream.begin(), stream.begin() + cut))).ok());
  std::vector<std::vector<uint8_t>> taken;
  std::vector<std::span<const uint8_t>> views;
  // TCP may split or merge the bytes, so the number of calls is not fixed. The views are spans
  // that own nothing, so each batch is copied before the next call refills them.
  while (taken.size() < 2) {
    ASSERT_FALSE(Await(conn.ReadPackets(views)));
    for (auto v : views) taken.emplace_back(v.begin(), v.end());
  }
  // The tail goes out only after two packets were taken, so the third has to be joined from bytes
  // of both writes.
  ASSERT_TRUE(Await(capsuleConnSend(pair.server, std::vector<uint8_t>(stream.begin() + cut, stream.end()))).ok());
  while (taken.size() < 3) {
    ASSERT_FALSE(Await(conn.ReadPackets(views)));
    for (auto v : views) taken.emplace_back(v.begin(), v.end());
  }
  EXPECT_EQ(taken, packets);
  ASSERT_FALSE(pair.server->Close());
  // The end of the stream is reported once as EOF. That read closes the connection, and the next
  // call gets the closed error instead.
  EXPECT_EQ(Await(conn.ReadPackets(views)).Message(), "EOF");
  EXPECT_EQ(Await(conn.ReadPackets(views)).Message(), "use of closed network connection");
}

TEST(MasqueCapsuleConn, WriteDecrementsAndDropsTheLastHop) {
  auto pair = MakeTcpPair();
  CapsuleIpConn conn(pair.client);
  // Decrementing a TTL of 1 would give 0, so this packet may not be forwarded.
  const auto last = capsuleConnPacket(20, 1);
  const auto p = capsuleConnPacket(20, 64);
  EXPECT_FALSE(Await(conn.WritePacket(last))) << "dropped, and the write succeeds";
  EXPECT_FALSE(Await(conn.WritePacket(p)));
  EXPECT_EQ(p[8], 64) << "the caller's bytes stay as they are";
  // One byte of type, one of length and 20 of packet. Had the dropped packet been sent, it would
  // fill these 22 bytes, so the TTL of 63 below also proves the drop.
  auto wire = Await(capsuleConnReadExactly(pair.server, 22));
  ASSERT_EQ(wire.size(), 22u);
  EXPECT_EQ(wire[0], 0x00);
  EXPECT_EQ(wire[1], 20);
  EXPECT_EQ(wire[2 + 8], 63);
  // A correct IPv4 header sums to 0xffff with its checksum included. The input carried a zero
  // checksum, so the writer must have computed it after lowering the TTL.
  EXPECT_EQ(OnesComplementSum(std::span(wire).subspan(2, 20)), 0xffffu);
}

TEST(MasqueCapsuleConn, WritePacketsSendsOnePieceInOrderWithoutTheLastHop) {
  auto pair = MakeTcpPair();
  CapsuleIpConn conn(pair.client);
  // The last-hop packet sits in the middle to show that dropping it does not stop the rest. The
  // empty packet at the end is not dropped and goes out as an empty capsule.
  const std::vector<std::vector<uint8_t>> batch = {capsuleConnPacket(1280, 64), capsuleConnPacket(20, 1),
                                                   capsuleConnPacket(100, 2), {}};
  EXPECT_FALSE(Await(conn.WritePackets(batch)));
  std::vector<uint8_t> want;
  // Index 1 is left out because its TTL is 1. The expected bytes come from the same compose and
  // capsule helpers, applied to copies since ComposeDatagram rewrites its argument.
  for (size_t i : {size_t{0}, size_t{2}, size_t{3}}) {
    auto composed = batch[i];
    ASSERT_FALSE(ComposeDatagram(composed));
    auto capsule = DatagramCapsule(composed);
    want.insert(want.end(), capsule.begin(), capsule.end());
  }
  EXPECT_EQ(batch[0][8], 64) << "the caller's bytes stay as they are";
  auto wire = Await(capsuleConnReadExactly(pair.server, want.size()));
  EXPECT_EQ(wire, want);
}

TEST(MasqueCapsuleConn, StreamEndClosesTheChannel) {
  auto pair = MakeTcpPair();
  CapsuleIpConn conn(pair.client);
  ASSERT_FALSE(pair.server->Close());
  auto first = Await(conn.ReadPacket());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "EOF");
  EXPECT_TRUE(conn.Closed());
  auto again = Await(conn.ReadPacket());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "use of closed network connection");
  // Writes fail as well, although it was a read that noticed the end of the stream.
  EXPECT_EQ(Await(conn.WritePacket(capsuleConnPacket(20, 64))).Message(), "use of closed network connection");
  const std::vector<std::vector<uint8_t>> batch = {capsuleConnPacket(20, 64)};
  EXPECT_EQ(Await(conn.WritePackets(batch)).Message(), "use of closed network connection");
}

TEST(MasqueCapsuleConn, OversizedCapsuleEndsTheTunnel) {
  auto pair = MakeTcpPair();
  CapsuleIpConn conn(pair.client);
  // Type 0, then a four-byte varint: the top bits of 0x80 select that width, and the value is
  // 0x00010000, or 65536. No payload follows, so the refusal rests on the length alone.
  ASSERT_TRUE(Await(capsuleConnSend(pair.server, {0x00, 0x80, 0x01, 0x00, 0x00})).ok());
  auto got = Await(conn.ReadPacket());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "connect-ip: capsule of 65536 bytes exceeds 65535");
  EXPECT_TRUE(conn.Closed());
}

}  // namespace
}  // namespace krav::transport::masque
