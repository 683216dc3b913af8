// The TUN device's offloads: the virtio-net header, the splitter's
// segments (lengths, sequence numbers, flags, checksums), the partial
// checksums of super-packets the system stack carries whole, and headers
// that do not describe their packet.
#include "listener/tun/offload.hpp"
#include "listener/tun/packet.hpp"
#include "listener/tests/tun_addr.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace krav::listener::tun {
namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t{Get16(p)} << 16 | Get16(p + 2); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint32_t Pseudo(const PacketView& v, size_t len) {
  uint32_t sum = ChecksumAdd(0, {v.src.data(), v.src.size()});
  sum = ChecksumAdd(sum, {v.dst.data(), v.dst.size()});
  return sum + v.proto + static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
}

bool OffloadTransportChecksumOK(std::span<const uint8_t> pkt) {
  auto v = ParsePacket(pkt);
  if (!v) return false;
  const size_t len = v->length - v->transportOffset;
  return ChecksumFold(ChecksumAdd(Pseudo(*v, len), pkt.subspan(v->transportOffset, len))) == 0xffff;
}

bool OffloadHeaderChecksumOK(std::span<const uint8_t> pkt) {
  if ((pkt[0] >> 4) != 4) return true;
  return ChecksumFold(ChecksumAdd(0, pkt.first((pkt[0] & 15) * 4))) == 0xffff;
}

std::string Payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// A super-packet as the kernel hands it over: one IP and transport header
// for the whole payload, the transport checksum the pseudo header's sum
// alone (left for the device to finish).
struct Super {
  std::vector<uint8_t> packet;
  VnetHeader header;
};

Super MakeSuper(bool tcp, const AddrPort& src, const AddrPort& dst, std::string_view payload, uint16_t mss,
                uint8_t flags = kTcpAck | 0x08 | kTcpFin | 0x80, uint32_t seq = 0xfffff000) {
  const bool v4 = src.addr.Is4();
  const size_t ip = v4 ? 20 : 40, th = tcp ? 20 : 8;
  std::vector<uint8_t> p(ip + th + payload.size(), 0);
  const size_t total = p.size();
  if (v4) {
    p[0] = 0x45;
    Put16(&p[2], static_cast<uint16_t>(total));
    Put16(&p[4], 0xfffe);  // ids wrap in the segments
    p[6] = 0x40;
    p[8] = 64;
    p[9] = tcp ? kProtoTCP : kProtoUDP;
    std::memcpy(&p[12], src.addr.data(), 4);
    std::memcpy(&p[16], dst.addr.data(), 4);
    Put16(&p[10], static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, {p.data(), 20}))));
  } else {
    p[0] = 0x60;
    Put16(&p[4], static_cast<uint16_t>(total - 40));
    p[6] = tcp ? kProtoTCP : kProtoUDP;
    p[7] = 64;
    std::memcpy(&p[8], src.addr.data(), 16);
    std::memcpy(&p[24], dst.addr.data(), 16);
  }
  uint8_t* t = &p[ip];
  Put16(t, src.port);
  Put16(t + 2, dst.port);
  if (tcp) {
    Put16(t + 4, static_cast<uint16_t>(seq >> 16));
    Put16(t + 6, static_cast<uint16_t>(seq));
    t[12] = 5 << 4;
    t[13] = flags;
    Put16(t + 14, 0xffff);
  } else {
    Put16(t + 4, static_cast<uint16_t>(total - ip));
  }
  std::memcpy(t + th, payload.data(), payload.size());
  auto v = ParsePacket(p);
  EXPECT_TRUE(v);
  Put16(t + (tcp ? 16 : 6), ChecksumFold(Pseudo(*v, total - ip)));
  VnetHeader h;
  h.flags = kVnetNeedsCsum;
  h.gsoType = tcp ? (v4 ? kGsoTcp4 : kGsoTcp6) : kGsoUdpL4;
  h.hdrLen = static_cast<uint16_t>(ip + th);
  h.gsoSize = mss;
  h.csumStart = static_cast<uint16_t>(ip);
  h.csumOffset = tcp ? 16 : 6;
  return {std::move(p), h};
}

std::vector<std::vector<uint8_t>> Split(Super& s, bool* ok = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> scratch;
  bool r = SplitPacket(s.packet, s.header, scratch,
                       [&out](std::span<uint8_t> seg) { out.emplace_back(seg.begin(), seg.end()); });
  if (ok) *ok = r;
  return out;
}

TEST(TunOffload, HeaderReadsBackAsWritten) {
  VnetHeader h{kVnetNeedsCsum, kGsoTcp6, 74, 1440, 40, 16};
  uint8_t b[kVnetHeaderSize];
  WriteVnetHeader(h, b);
  auto r = ReadVnetHeader(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags, h.flags);
  EXPECT_EQ(r->gsoType, h.gsoType);
  EXPECT_EQ(r->hdrLen, h.hdrLen);
  EXPECT_EQ(r->gsoSize, h.gsoSize);
  EXPECT_EQ(r->csumStart, h.csumStart);
  EXPECT_EQ(r->csumOffset, h.csumOffset);
  EXPECT_TRUE(r->Gso() && r->NeedsCsum() && !r->Plain());
  EXPECT_FALSE(ReadVnetHeader(std::span<const uint8_t>(b, kVnetHeaderSize - 1)));
  EXPECT_TRUE(VnetHeader{}.Plain());
}

// Every cut gives whole segments of the stream: sequence numbers follow the
// bytes, FIN and PSH only on the last, CWR only on the first, IPv4 ids
// counting on (and wrapping), every checksum full and valid.
TEST(TunOffload, TcpSuperPacketsSplitIntoValidSegments) {
  struct Case {
    const char* what;
    AddrPort src, dst;
    size_t payload;
    uint16_t mss;
  };
  const Case cases[] = {
      {"v4, three and a rest", AP("198.18.0.1", 40000), AP("10.242.0.1", 5201), 3 * 1448 + 17, 1448},
      {"v4, exactly two", AP("198.18.0.1", 40000), AP("10.242.0.1", 5201), 2 * 8960, 8960},
      {"v4, one short", AP("198.18.0.1", 40000), AP("10.242.0.1", 5201), 100, 1448},
      {"v4, largest", AP("198.18.0.1", 40000), AP("10.242.0.1", 5201), 65535 - 40, 8960},
      {"v6, odd sizes", AP("fdfe:dcba:9876::1", 40000), AP("2001:db8::2", 443), 5 * 1231 + 3, 1231},
      {"v6, no payload", AP("fdfe:dcba:9876::1", 40000), AP("2001:db8::2", 443), 0, 1231},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = Payload(c.payload);
    Super s = MakeSuper(true, c.src, c.dst, data, c.mss);
    bool ok = false;
    auto segs = Split(s, &ok);
    ASSERT_TRUE(ok);
    const size_t want = c.payload == 0 ? 1 : (c.payload + c.mss - 1) / c.mss;
    ASSERT_EQ(segs.size(), want);
    std::string joined;
    for (size_t i = 0; i < segs.size(); ++i) {
      SCOPED_TRACE(i);
      auto v = ParsePacket(segs[i]);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->length, segs[i].size());
      EXPECT_EQ(v->Source(), c.src);
      EXPECT_EQ(v->Destination(), c.dst);
      EXPECT_LE(v->payloadLength, c.mss);
      EXPECT_EQ(Get32(&segs[i][v->transportOffset + 4]), 0xfffff000u + static_cast<uint32_t>(joined.size()));
      const bool last = i + 1 == segs.size();
      EXPECT_EQ(bool(v->tcpFlags & kTcpFin), last);
      EXPECT_EQ(bool(v->tcpFlags & 0x08), last);
      EXPECT_EQ(bool(v->tcpFlags & 0x80), i == 0);
      EXPECT_TRUE(v->tcpFlags & kTcpAck);
      if (v->version == 4) {
        EXPECT_EQ(Get16(&segs[i][4]), static_cast<uint16_t>(0xfffe + i));
      }
      EXPECT_TRUE(OffloadTransportChecksumOK(segs[i]));
      EXPECT_TRUE(OffloadHeaderChecksumOK(segs[i]));
      joined.append(reinterpret_cast<const char*>(&segs[i][v->payloadOffset]), v->payloadLength);
    }
    EXPECT_EQ(joined, data);
  }
}

TEST(TunOffload, UdpSuperPacketsSplitIntoDatagrams) {
  for (auto [src, dst] : {std::pair{AP("198.18.0.1", 40000), AP("10.242.0.1", 5201)},
                          std::pair{AP("fdfe:dcba:9876::1", 40000), AP("2001:db8::2", 443)}}) {
    SCOPED_TRACE(src.String());
    const std::string data = Payload(4 * 1200 + 7);
    Super s = MakeSuper(false, src, dst, data, 1200);
    auto segs = Split(s);
    ASSERT_EQ(segs.size(), 5u);
    std::string joined;
    for (const auto& seg : segs) {
      auto v = ParsePacket(seg);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->proto, kProtoUDP);
      EXPECT_EQ(Get16(&seg[v->transportOffset + 4]), v->length - v->transportOffset);
      EXPECT_TRUE(OffloadTransportChecksumOK(seg));
      EXPECT_TRUE(OffloadHeaderChecksumOK(seg));
      joined.append(reinterpret_cast<const char*>(&seg[v->payloadOffset]), v->payloadLength);
    }
    EXPECT_EQ(joined, data);
  }
}

// A packet of one segment with its checksum left partial is handed over
// with it finished; a plain one as it is.
TEST(TunOffload, PartialChecksumsAreFinished) {
  for (bool tcp : {true, false}) {
    for (auto src : {AP("198.18.0.1", 40000), AP("fdfe:dcba:9876::1", 40000)}) {
      const AddrPort dst = src.addr.Is4() ? AP("10.0.0.2", 53) : AP("2001:db8::2", 53);
      Super s = MakeSuper(tcp, src, dst, Payload(333), 1448);
      s.header.gsoType = kGsoNone;
      EXPECT_FALSE(OffloadTransportChecksumOK(s.packet));
      auto segs = Split(s);
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_TRUE(OffloadTransportChecksumOK(segs[0]));
      EXPECT_EQ(segs[0].size(), s.packet.size());
      Super plain = s;
      plain.header = VnetHeader{};
      segs = Split(plain);
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_EQ(segs[0], plain.packet);
    }
  }
}

// The system stack's rewrite of a super-packet it carries whole: the
// partial checksum made from the new ends is what finishing it needs.
TEST(TunOffload, RewrittenSuperPacketsKeepAValidPartialChecksum) {
  for (auto [src, dst] : {std::pair{AP("198.18.0.1", 40000), AP("10.242.0.1", 5201)},
                          std::pair{AP("fdfe:dcba:9876::1", 40000), AP("2001:db8::2", 443)}}) {
    Super s = MakeSuper(true, src, dst, Payload(3 * 1448), 1448);
    auto v = ParsePacket(s.packet);
    ASSERT_TRUE(v);
    EXPECT_TRUE(PassesWhole(s.header, *v));
    const AddrPort peer = src.addr.Is4() ? AP("198.18.0.2", 10001) : AP("fdfe:dcba:9876::2", 10001);
    const AddrPort listen = src.addr.Is4() ? AP("198.18.0.1", 34567) : AP("fdfe:dcba:9876::1", 34567);
    RewriteAddrs(s.packet, *v, peer, listen);
    RefreshPartialChecksum(s.packet, *v);
    auto w = ParsePacket(s.packet);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Source(), peer);
    EXPECT_EQ(w->Destination(), listen);
    EXPECT_TRUE(OffloadHeaderChecksumOK(s.packet));
    for (const auto& seg : Split(s)) {
      EXPECT_TRUE(OffloadTransportChecksumOK(seg));
      EXPECT_EQ(ParsePacket(seg)->Source(), peer);
    }
    // Finishing the whole packet's checksum gives a valid one too.
    VnetHeader one = s.header;
    one.gsoType = kGsoNone;
    ASSERT_TRUE(CompleteChecksum(s.packet, one));
    EXPECT_TRUE(OffloadTransportChecksumOK(s.packet));
  }
}

// Headers that do not describe their packet hand nothing over.
TEST(TunOffload, MismatchedHeadersAreRefused) {
  using Edit = void (*)(Super&);
  const std::pair<const char*, Edit> edits[] = {
      {"segment size 0", [](Super& s) { s.header.gsoSize = 0; }},
      {"IPv6 type on IPv4", [](Super& s) { s.header.gsoType = kGsoTcp6; }},
      {"UDP type on TCP", [](Super& s) { s.header.gsoType = kGsoUdpL4; }},
      {"fragmentation offload", [](Super& s) { s.header.gsoType = kGsoUdp; }},
      {"unknown type", [](Super& s) { s.header.gsoType = 9; }},
      {"truncated", [](Super& s) { s.packet.resize(s.packet.size() - 1); }},
      {"not IP", [](Super& s) { s.packet[0] = 0x55; }},
      {"checksum past the end",
       [](Super& s) {
         s.header.gsoType = kGsoNone;
         s.header.csumOffset = static_cast<uint16_t>(s.packet.size());
       }},
      {"checksum start past the end",
       [](Super& s) {
         s.header.gsoType = kGsoNone;
         s.header.csumStart = 0xffff;
       }},
  };
  for (const auto& [what, edit] : edits) {
    SCOPED_TRACE(what);
    Super s = MakeSuper(true, AP("198.18.0.1", 40000), AP("10.242.0.1", 5201), Payload(3000), 1448);
    edit(s);
    bool ok = true;
    auto segs = Split(s, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(segs.empty());
  }
  // The system stack keeps nothing whole that it could not write back.
  Super s = MakeSuper(true, AP("198.18.0.1", 40000), AP("10.242.0.1", 5201), Payload(3000), 1448);
  auto v = ParsePacket(s.packet);
  ASSERT_TRUE(v);
  VnetHeader h = s.header;
  h.csumStart = 0;
  EXPECT_FALSE(PassesWhole(h, *v));
  h = s.header;
  h.flags = 0;
  EXPECT_FALSE(PassesWhole(h, *v));
  h = s.header;
  h.gsoType = kGsoTcp6;
  EXPECT_FALSE(PassesWhole(h, *v));
  Super u = MakeSuper(false, AP("198.18.0.1", 40000), AP("10.242.0.1", 5201), Payload(3000), 1200);
  EXPECT_FALSE(PassesWhole(u.header, *ParsePacket(u.packet)));
}

// What a coalescer wrote: each packet with its header (none: plain).
struct Written {
  std::vector<uint8_t> packet;
  std::optional<VnetHeader> header;
};

// lwIP's segments of one flow join into one super-packet that splits back
// into the very same segments; whatever cannot join goes out on its own,
// in order.
TEST(TunOffload, SegmentsOfAFlowJoinIntoSuperPackets) {
  for (auto [src, dst] : {std::pair{AP("198.18.0.1", 34567), AP("198.18.0.2", 10001)},
                          std::pair{AP("fdfe:dcba:9876::1", 34567), AP("fdfe:dcba:9876::2", 10001)}}) {
    SCOPED_TRACE(src.String());
    Super s = MakeSuper(true, src, dst, Payload(5 * 1448 + 100), 1448, kTcpAck | 0x08);
    auto segs = Split(s);
    ASSERT_EQ(segs.size(), 6u);
    std::vector<Written> out;
    SegmentCoalescer c([&out](std::span<const uint8_t> p, const VnetHeader* h) {
      out.push_back({{p.begin(), p.end()}, h ? std::optional(*h) : std::nullopt});
    });
    for (auto& seg : segs) c.Add(seg, *ParsePacket(seg));
    // The short last one (with the push) ends the run at once.
    EXPECT_FALSE(c.Holding());
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].header);
    EXPECT_EQ(out[0].header->gsoSize, 1448);
    EXPECT_EQ(out[0].packet.size(), s.packet.size());
    Super back{out[0].packet, *out[0].header};
    auto again = Split(back);
    ASSERT_EQ(again.size(), segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      auto a = ParsePacket(again[i]), b = ParsePacket(segs[i]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(std::vector<uint8_t>(again[i].begin() + a->transportOffset, again[i].end()),
                std::vector<uint8_t>(segs[i].begin() + b->transportOffset, segs[i].end()))
          << i;
    }
  }
}

TEST(TunOffload, WhatCannotJoinGoesOutAloneInOrder) {
  const AddrPort a = AP("198.18.0.1", 34567), b = AP("198.18.0.2", 10001), other = AP("198.18.0.2", 10002);
  Super one = MakeSuper(true, a, b, Payload(3 * 1000), 1000, kTcpAck, 5000);
  Super two = MakeSuper(true, a, other, Payload(2 * 1000), 1000, kTcpAck, 9000);
  auto s1 = Split(one), s2 = Split(two);
  std::vector<Written> out;
  SegmentCoalescer c([&out](std::span<const uint8_t> p, const VnetHeader* h) {
    out.push_back({{p.begin(), p.end()}, h ? std::optional(*h) : std::nullopt});
  });
  c.Add(s1[0], *ParsePacket(s1[0]));
  c.Add(s1[1], *ParsePacket(s1[1]));
  c.Add(s2[0], *ParsePacket(s2[0]));  // another flow: the first two go out joined
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].header && out[0].header->gsoSize == 1000);
  c.Add(s1[2], *ParsePacket(s1[2]));  // back to the first flow: the other's one goes out plain
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[1].header);
  EXPECT_EQ(out[1].packet, s2[0]);
  // A gap in the sequence does not join.
  c.Add(s2[1], *ParsePacket(s2[1]));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].packet, s1[2]);
  // A SYN (or any flag beyond ACK and PSH) goes out at once, after what is held.
  Super syn = MakeSuper(true, a, b, "", 1000, kTcpSyn | kTcpAck);
  c.Add(syn.packet, *ParsePacket(syn.packet));
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[3].packet, s2[1]);
  EXPECT_FALSE(out[4].header);
  EXPECT_FALSE(c.Holding());
  // Held until flushed.
  c.Add(s1[0], *ParsePacket(s1[0]));
  EXPECT_TRUE(c.Holding());
  c.Flush();
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[5].packet, s1[0]);
  // Plain ones as they came (the SYN here was made with a partial one).
  for (size_t i : {1, 2, 3, 5}) EXPECT_TRUE(OffloadTransportChecksumOK(out[i].packet)) << i;
}

// lwIP pushes at the end of every write: a push joins the run (the
// kernel's cut gives it to the last segment), and a run that has no room
// for one more full segment goes at once, without waiting for a flush.
TEST(TunOffload, PushesJoinAndAFullRunGoesAtOnce) {
  const AddrPort a = AP("198.18.0.1", 34567), b = AP("198.18.0.2", 10001);
  Super first = MakeSuper(true, a, b, Payload(5 * 8000), 8000, kTcpAck, 1000);
  Super second = MakeSuper(true, a, b, Payload(4 * 8000), 8000, kTcpAck, 1000 + 5 * 8000);
  auto segs = Split(first), more = Split(second);
  segs.insert(segs.end(), more.begin(), more.end());
  ASSERT_EQ(segs.size(), 9u);
  for (size_t i : {1, 5}) segs[i][20 + 13] |= 0x08;  // pushed, checksums aside
  std::vector<Written> out;
  SegmentCoalescer c([&out](std::span<const uint8_t> p, const VnetHeader* h) {
    out.push_back({{p.begin(), p.end()}, h ? std::optional(*h) : std::nullopt});
  });
  for (size_t i = 0; i < 8; ++i) c.Add(segs[i], *ParsePacket(segs[i]));
  // Eight of 8,000 bytes fill 64 KiB but for 1,495 bytes: written as one
  // with no flush, the pushes inside it.
  EXPECT_FALSE(c.Holding());
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].header && out[0].header->Gso());
  EXPECT_EQ(out[0].packet.size(), 40u + 8 * 8000);
  EXPECT_TRUE(out[0].packet[20 + 13] & 0x08);
  Super back{out[0].packet, *out[0].header};
  auto again = Split(back);
  ASSERT_EQ(again.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(bool(again[i][20 + 13] & 0x08), i == 7) << i;
  c.Add(segs[8], *ParsePacket(segs[8]));
  EXPECT_TRUE(c.Holding());
}

// lwIP's segments as the TUN inbound hands them over with offloads: in two
// pieces (rewritten headers, payload where lwIP keeps it), their checksums
// the pseudo header's sum alone. Joined or alone, each goes with a header
// that asks the kernel to finish the sum, which then holds for the very
// bytes the segments carried.
TEST(TunOffload, PartialSegmentsAskTheKernelForTheirSums) {
  for (auto [src, dst] : {std::pair{AP("198.18.0.1", 34567), AP("198.18.0.2", 10001)},
                          std::pair{AP("fdfe:dcba:9876::1", 34567), AP("fdfe:dcba:9876::2", 10001)}}) {
    SCOPED_TRACE(src.String());
    Super s = MakeSuper(true, src, dst, Payload(3 * 1000 + 10), 1000, kTcpAck);
    auto segs = Split(s);
    ASSERT_EQ(segs.size(), 4u);
    Super ack = MakeSuper(true, src, dst, "", 1000, kTcpAck, 77);
    ASSERT_TRUE(CompleteChecksum(ack.packet, ack.header));  // as the segments: a full sum
    segs.push_back(ack.packet);
    std::vector<std::vector<uint8_t>> partial;
    for (auto& seg : segs) {
      auto v = ParsePacket(seg);
      ASSERT_TRUE(v);
      std::vector<uint8_t> p = seg;
      RefreshPartialChecksum(p, *v);
      partial.push_back(std::move(p));
    }
    std::vector<Written> out;
    SegmentCoalescer c(
        [&out](std::span<const uint8_t> p, const VnetHeader* h) {
          out.push_back({{p.begin(), p.end()}, h ? std::optional(*h) : std::nullopt});
        },
        true);
    auto add = [&c](const std::vector<uint8_t>& p) {
      auto v = ParsePacket(p);
      ASSERT_TRUE(v);
      // The payload in a buffer of its own, as lwIP's pbuf is.
      std::vector<uint8_t> payload(p.begin() + static_cast<std::ptrdiff_t>(v->payloadOffset), p.end());
      c.Add(std::span(p).first(v->payloadOffset), payload, *v);
    };
    add(partial[0]);
    add(partial[1]);
    c.Flush();  // two joined
    add(partial[2]);
    c.Flush();  // one alone
    add(partial[3]);  // the short last one, alone
    add(partial[4]);  // a bare acknowledgement: never held
    EXPECT_FALSE(c.Holding());
    ASSERT_EQ(out.size(), 4u);
    ASSERT_TRUE(out[0].header && out[0].header->Gso());
    EXPECT_EQ(out[0].header->gsoSize, 1000);
    Super back{out[0].packet, *out[0].header};
    auto again = Split(back);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0], segs[0]);
    EXPECT_EQ(again[1], segs[1]);
    for (size_t i = 1; i < 4; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(out[i].header);
      const VnetHeader& h = *out[i].header;
      EXPECT_FALSE(h.Gso());
      EXPECT_TRUE(h.NeedsCsum());
      EXPECT_EQ(h.csumStart, src.addr.Is4() ? 20 : 40);
      EXPECT_EQ(h.csumOffset, 16);
      EXPECT_FALSE(OffloadTransportChecksumOK(out[i].packet));
      ASSERT_TRUE(CompleteChecksum(out[i].packet, h));
      EXPECT_TRUE(OffloadTransportChecksumOK(out[i].packet));
      EXPECT_EQ(out[i].packet, segs[i + 1]);
    }
  }
}

// Replies of one flow join into a UDP super-packet that splits back into
// the very datagrams; another end, a longer datagram or the 64th ends a
// run, and one alone goes plain.
TEST(TunOffload, RepliesJoinIntoUdpSuperPackets) {
  for (auto [src, dst] : {std::pair{AP("10.242.0.1", 5201), AP("198.18.0.1", 40000)},
                          std::pair{AP("2001:db8::2", 443), AP("fdfe:dcba:9876::1", 40000)}}) {
    SCOPED_TRACE(src.String());
    std::vector<Written> out;
    DatagramCoalescer c([&out](std::span<const uint8_t> p, const VnetHeader* h) {
      out.push_back({{p.begin(), p.end()}, h ? std::optional(*h) : std::nullopt});
    });
    auto add = [&](const AddrPort& from, size_t n, char tag) {
      std::string d = Payload(n);
      d[0] = tag;
      c.Add(from, dst, {reinterpret_cast<const uint8_t*>(d.data()), d.size()});
      return d;
    };
    std::vector<std::string> sent;
    for (int i = 0; i < 4; ++i) sent.push_back(add(src, 1200, static_cast<char>('A' + i)));
    sent.push_back(add(src, 300, 'E'));  // shorter: the last of the run
    const std::string alone = add(src, 300, 'F');
    EXPECT_EQ(out.size(), 1u);
    AddrPort other = src;
    other.port = 5202;
    (void)add(other, 10, 'G');  // another end: the held one goes out plain
    c.Flush();
    ASSERT_EQ(out.size(), 3u);
    ASSERT_TRUE(out[0].header);
    EXPECT_EQ(out[0].header->gsoType, kGsoUdpL4);
    EXPECT_EQ(out[0].header->gsoSize, 1200);
    EXPECT_TRUE(OffloadHeaderChecksumOK(out[0].packet));
    Super back{out[0].packet, *out[0].header};
    auto segs = Split(back);
    ASSERT_EQ(segs.size(), sent.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      auto v = ParsePacket(segs[i]);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->Source(), src);
      EXPECT_EQ(v->Destination(), dst);
      EXPECT_TRUE(OffloadTransportChecksumOK(segs[i])) << i;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&segs[i][v->payloadOffset]), v->payloadLength), sent[i]);
    }
    for (size_t i : {1, 2}) {
      EXPECT_FALSE(out[i].header);
      EXPECT_TRUE(OffloadTransportChecksumOK(out[i].packet));
    }
    auto v = ParsePacket(out[1].packet);
    ASSERT_TRUE(v);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[1].packet[v->payloadOffset]), v->payloadLength), alone);
    // An empty datagram goes alone, after the run.
    out.clear();
    for (int i = 0; i < 2; ++i) (void)add(src, 100, 'y');
    c.Add(src, dst, {});
    c.Flush();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].header);
    EXPECT_FALSE(out[1].header);
    ASSERT_TRUE(ParsePacket(out[1].packet));
    EXPECT_EQ(ParsePacket(out[1].packet)->payloadLength, 0u);
    // At most 64 datagrams a super-packet.
    out.clear();
    for (int i = 0; i < 65; ++i) (void)add(src, 100, 'x');
    c.Flush();
    ASSERT_EQ(out.size(), 2u);
    ASSERT_TRUE(out[0].header);
    EXPECT_EQ(out[0].packet.size(), (src.addr.Is4() ? 28u : 48u) + 64u * 100u);
    EXPECT_FALSE(out[1].header);
  }
}

// The word-at-a-time sum equals the plain 16-bit one at any length and
// alignment.
TEST(TunOffload, ChecksumSumMatchesThePlainOne) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(4096 + 8);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t start : {0, 1, 2, 3, 5}) {
    for (size_t len : {0, 1, 2, 3, 4, 5, 15, 16, 17, 31, 33, 1500, 4096}) {
      std::span<const uint8_t> d(data.data() + start, len);
      uint32_t plain = 0x1234;
      size_t i = 0;
      for (; i + 1 < d.size(); i += 2) plain += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
      if (i < d.size()) plain += static_cast<uint32_t>(d[i]) << 8;
      EXPECT_EQ(ChecksumFold(ChecksumAdd(0x1234, d)), ChecksumFold(plain)) << start << " " << len;
    }
  }
}

}  // namespace
}  // namespace krav::listener::tun
