// The reader's ACK thinning: which ACKs of a batch are left out, and that
// everything else keeps its place.
#include "listener/tun/ack_merge.hpp"
#include "listener/tests/tun_addr.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace krav::listener::tun {
namespace {

// Feeds hand-built TCP packets to an AckMerger and judges it by what its callback gives out and by
// how many ACKs it says it holds. Tcp builds a packet, with Put32 storing the 32-bit fields high
// byte first; Merger.Write parses it and passes it on, and sent collects the output in order. A
// plain ACK may stay inside until a later packet or Flush releases it, so checks before a Flush
// see only what went out by itself.
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8), p[3] = static_cast<uint8_t>(v);
}

// A TCP packet (checksums are of no concern here).
std::vector<uint8_t> Tcp(const AddrPort& src, const AddrPort& dst, uint32_t seq, uint32_t ack, uint8_t flags = kTcpAck,
                         std::string_view options = {}, std::string_view payload = {}) {
  // Borrows the IP header of an empty UDP packet; the protocol and length fields are corrected
  // further down.
  std::vector<uint8_t> udp = BuildUDP(src, dst, {});
  const size_t ip = src.addr.Is4() ? 20 : 40;
  std::vector<uint8_t> out(udp.begin(), udp.begin() + static_cast<std::ptrdiff_t>(ip));
  std::vector<uint8_t> t(20 + options.size() + payload.size(), 0);
  t[0] = src.port >> 8, t[1] = src.port & 0xff, t[2] = dst.port >> 8, t[3] = dst.port & 0xff;
  Put32(&t[4], seq);
  Put32(&t[8], ack);
  // The header length counts 32-bit words in the upper four bits, so options must come in
  // multiples of four bytes. The 12 bytes of kTimestamps give 5 + 3 = 8, stored as 0x80.
  t[12] = static_cast<uint8_t>((5 + options.size() / 4) << 4);
  t[13] = flags;
  // The same window in every packet, so no ACK here differs from another by its window.
  t[14] = 0xff, t[15] = 0xff;
  std::memcpy(t.data() + 20, options.data(), options.size());
  std::memcpy(t.data() + 20 + options.size(), payload.data(), payload.size());
  // IPv4 counts its own header in the length and IPv6 does not: a bare ACK of 20 bytes gives 40 in
  // the first and 20 in the second.
  if (ip == 20) {
    out[9] = kProtoTCP;
    const size_t total = ip + t.size();
    out[2] = static_cast<uint8_t>(total >> 8), out[3] = static_cast<uint8_t>(total);
  } else {
    out[6] = kProtoTCP;
    out[4] = static_cast<uint8_t>(t.size() >> 8), out[5] = static_cast<uint8_t>(t.size());
  }
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

// Two NOPs and a timestamp, as Linux sends on every segment.
const std::string kTimestamps("\x01\x01\x08\x0a\x00\x00\x00\x01\x00\x00\x00\x02", 12);
// Two NOPs and one SACK block.
const std::string kSack("\x01\x01\x05\x0a\x00\x00\x10\x00\x00\x00\x20\x00", 12);

// Packet and header are copied, since the callback gets only a view and a pointer. header records
// whether a pointer came at all; without one, h is just the default.
struct Sent {
  std::vector<uint8_t> packet;
  bool header = false;
  VnetHeader h;
};

struct Merger {
  std::vector<Sent> sent;
  // The callback holds this, so a Merger must stay where it was built.
  AckMerger m{[this](std::span<const uint8_t> p, const VnetHeader* h) {
    sent.push_back({{p.begin(), p.end()}, h != nullptr, h ? *h : VnetHeader{}});
  }};
  void Write(const std::vector<uint8_t>& p, const VnetHeader* h = nullptr) {
    auto v = ParsePacket(p);
    ASSERT_TRUE(v);
    m.Write(p, *v, h);
  }
};

const AddrPort kClient = AP("198.18.0.2", 40000), kServer = AP("198.18.0.1", 7000);

TEST(TunAckMerge, OnlyTheLatestAckOfAFlowGoesOn) {
  Merger t;
  VnetHeader csum;
  csum.flags = kVnetNeedsCsum;
  // The checksum starts after the 20 bytes of the IPv4 header, and its field lies 16 bytes into
  // the TCP header.
  csum.csumStart = 20;
  csum.csumOffset = 16;
  const auto last = Tcp(kClient, kServer, 5, 300000, kTcpAck, kTimestamps);
  t.Write(Tcp(kClient, kServer, 5, 100000, kTcpAck, kTimestamps), &csum);
  t.Write(Tcp(kClient, kServer, 5, 200000, kTcpAck, kTimestamps), &csum);
  t.Write(last, &csum);
  // The two older ACKs are dropped, not queued: one is held, and only Flush lets it out.
  EXPECT_TRUE(t.sent.empty());
  EXPECT_EQ(t.m.Held(), 1u);
  t.m.Flush();
  ASSERT_EQ(t.sent.size(), 1u);
  EXPECT_EQ(t.sent[0].packet, last);
  ASSERT_TRUE(t.sent[0].header);
  EXPECT_TRUE(t.sent[0].h.NeedsCsum());
  EXPECT_EQ(t.sent[0].h.csumOffset, 16);
  // The acknowledgment number wraps.
  t.sent.clear();
  // From 0xffffff00 to 0x100 is 512 bytes forward modulo 2^32. A plain comparison would take the
  // newer ACK for an old one.
  const auto wrapped = Tcp(kClient, kServer, 5, 0x100);
  t.Write(Tcp(kClient, kServer, 5, 0xffffff00));
  t.Write(wrapped);
  t.m.Flush();
  ASSERT_EQ(t.sent.size(), 1u);
  EXPECT_EQ(t.sent[0].packet, wrapped);
  EXPECT_EQ(t.m.Held(), 0u);
}

TEST(TunAckMerge, TheFlowsOtherPacketsGoAfterTheHeldAckInOrder) {
  Merger t;
  const auto ack = Tcp(kClient, kServer, 5, 1000);
  const auto data = Tcp(kClient, kServer, 5, 2000, kTcpAck | 0x08, {}, "payload");
  // Sequence number 12 is 5 plus the seven bytes of "payload".
  const auto fin = Tcp(kClient, kServer, 12, 2000, kTcpAck | kTcpFin);
  t.Write(ack);
  t.Write(data);
  t.Write(fin);
  // Data acknowledges 2000, which covers the held 1000, yet the held ACK still goes out ahead of
  // it. No Flush is needed.
  ASSERT_EQ(t.sent.size(), 3u);
  EXPECT_EQ(t.sent[0].packet, ack);
  EXPECT_EQ(t.sent[1].packet, data);
  EXPECT_EQ(t.sent[2].packet, fin);
  EXPECT_EQ(t.m.Held(), 0u);
  // An ACK of other data (its sequence number moved) is no stand-in.
  t.sent.clear();
  t.Write(Tcp(kClient, kServer, 13, 2000));
  t.Write(Tcp(kClient, kServer, 20, 3000));
  t.m.Flush();
  EXPECT_EQ(t.sent.size(), 2u);
}

TEST(TunAckMerge, WhatTheSenderMustSeeIsNotLeftOut) {
  Merger t;
  // Duplicate ACKs count at the sender.
  t.Write(Tcp(kClient, kServer, 5, 1000));
  t.Write(Tcp(kClient, kServer, 5, 1000));
  t.Write(Tcp(kClient, kServer, 5, 1000));
  t.m.Flush();
  EXPECT_EQ(t.sent.size(), 3u);
  // SACK blocks, an ECN echo and a window probe's RST are news too.
  t.sent.clear();
  t.Write(Tcp(kClient, kServer, 5, 1000));
  t.Write(Tcp(kClient, kServer, 5, 2000, kTcpAck, kSack));
  // Two packets without a Flush: the SACK forces out the held ACK and then passes itself.
  EXPECT_EQ(t.sent.size(), 2u);
  t.Write(Tcp(kClient, kServer, 5, 3000, kTcpAck | 0x40));
  t.Write(Tcp(kClient, kServer, 5, 4000, kTcpAck | kTcpRst));
  EXPECT_EQ(t.sent.size(), 4u);
  EXPECT_EQ(t.m.Held(), 0u);
  // An older acknowledgment than the one held goes as well.
  t.sent.clear();
  t.Write(Tcp(kClient, kServer, 5, 5000));
  t.Write(Tcp(kClient, kServer, 5, 4500));
  t.m.Flush();
  EXPECT_EQ(t.sent.size(), 2u);
}

TEST(TunAckMerge, DirectionsAndFlowsAreKeptApart) {
  Merger t;
  const AddrPort other = AP("198.18.0.2", 40001);
  t.Write(Tcp(kClient, kServer, 5, 1000));
  // The other direction's data passes at once and releases nothing.
  const auto reply = Tcp(kServer, kClient, 1000, 5, kTcpAck, {}, "data");
  // Same addresses and ports, swapped: the flow is keyed by direction, so the client's ACK stays
  // held.
  t.Write(reply);
  ASSERT_EQ(t.sent.size(), 1u);
  EXPECT_EQ(t.sent[0].packet, reply);
  t.Write(Tcp(other, kServer, 7, 10));
  const auto lastOther = Tcp(other, kServer, 7, 20);
  t.Write(lastOther);
  const auto lastClient = Tcp(kClient, kServer, 5, 2000);
  t.Write(lastClient);
  // The client's first ACK came before the other flow's, but its last one came after. The output
  // below follows the last ones, so a replacement moves its flow to the back.
  EXPECT_EQ(t.m.Held(), 2u);
  t.m.Flush();
  ASSERT_EQ(t.sent.size(), 3u);
  EXPECT_EQ(t.sent[1].packet, lastOther);
  EXPECT_EQ(t.sent[2].packet, lastClient);
  // IPv6 flows too; beyond the slots the oldest goes.
  t.sent.clear();
  const AddrPort c6 = AP("fdfe:dcba:9876::2", 40000), s6 = AP("fdfe:dcba:9876::1", 7000);
  // The bound is inclusive, so this makes one flow more than there are slots. The first, with i =
  // 0, has to give way.
  for (uint16_t i = 0; i <= AckMerger::kSlots; ++i) t.Write(Tcp({c6.addr, static_cast<uint16_t>(c6.port + i)}, s6, 1, 1));
  ASSERT_EQ(t.sent.size(), 1u);
  EXPECT_EQ(ParsePacket(t.sent[0].packet)->srcPort, c6.port);
  EXPECT_EQ(t.m.Held(), AckMerger::kSlots);
  // This flow still has its slot, so the new ACK replaces the held one. Had it taken a fresh slot,
  // another flow would have been pushed out and the final count would be one higher.
  t.Write(Tcp({c6.addr, static_cast<uint16_t>(c6.port + 1)}, s6, 1, 2));
  EXPECT_EQ(t.m.Held(), AckMerger::kSlots);
  t.m.Flush();
  EXPECT_EQ(t.sent.size(), 1u + AckMerger::kSlots);
}

}  // namespace
}  // namespace krav::listener::tun
