// The TUN packet layer: parsing with every length checked, the address
// rewrite's checksums, the built packets, and the bounded TCP port table.
#include "listener/tun/nat.hpp"
#include "listener/tun/packet.hpp"
#include "listener/tests/tun_addr.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace krav::listener::tun {
namespace {

// Whether the transport checksum of a packet verifies.
bool TransportChecksumOK(std::span<const uint8_t> pkt) {
  auto v = ParsePacket(pkt);
  if (!v) return false;
  // Takes the IP length rather than pkt.size(), so bytes trailing the packet stay out of the sum.
  size_t len = v->length - v->transportOffset;
  uint32_t sum = 0;
  // ICMP over IPv4 is summed without a pseudo header; TCP, UDP and ICMP over IPv6 also cover both
  // addresses, the protocol number and the transport length.
  if (v->version == 6 || v->proto != kProtoICMP) {
    sum = ChecksumAdd(sum, {v->src.data(), v->src.size()});
    sum = ChecksumAdd(sum, {v->dst.data(), v->dst.size()});
    sum += v->proto;
    sum += static_cast<uint32_t>(len);
  }
  sum = ChecksumAdd(sum, pkt.subspan(v->transportOffset, len));
  // The stored checksum is among the summed bytes, so an intact packet folds to all ones and the
  // field needs no clearing first.
  return ChecksumFold(sum) == 0xffff;
}

bool HeaderChecksumOK(std::span<const uint8_t> pkt) {
  // An IPv6 header has no checksum, so there is nothing to verify. The first byte is read without
  // a size check: callers parse the packet before asking.
  if ((pkt[0] >> 4) != 4) return true;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 header bytes.
  return ChecksumFold(ChecksumAdd(0, pkt.first((pkt[0] & 15) * 4))) == 0xffff;
}

// A TCP packet with a payload, checksums filled.
std::vector<uint8_t> TCP(const AddrPort& src, const AddrPort& dst, uint8_t flags, std::string_view payload,
                         std::string_view options = {}) {
  // Built as UDP for the IP header, then turned into TCP.
  std::vector<uint8_t> udp = BuildUDP(src, dst, {});
  // Only the IP header of the UDP packet is kept; its protocol, length and IPv4 checksum still
  // describe UDP and are corrected below.
  size_t ip = src.addr.Is4() ? 20 : 40;
  std::vector<uint8_t> out(udp.begin(), udp.begin() + static_cast<std::ptrdiff_t>(ip));
  std::vector<uint8_t> t(20 + options.size() + payload.size(), 0);
  t[0] = src.port >> 8, t[1] = src.port & 0xff, t[2] = dst.port >> 8, t[3] = dst.port & 0xff;
  // The data offset sits in the high nibble, in 32-bit words: 8 option bytes give 5 + 2 = 7,
  // stored as 0x70. Options must come padded to a multiple of 4, or the remainder would count as
  // payload.
  t[12] = static_cast<uint8_t>((5 + options.size() / 4) << 4);
  t[13] = flags;
  t[14] = 0xff, t[15] = 0xff;
  std::memcpy(t.data() + 20, options.data(), options.size());
  std::memcpy(t.data() + 20 + options.size(), payload.data(), payload.size());
  if (src.addr.Is4()) {
    out[9] = kProtoTCP;
    size_t total = ip + t.size();
    out[2] = static_cast<uint8_t>(total >> 8), out[3] = static_cast<uint8_t>(total);
    // The field still holds the sum of the UDP header and has to be zero while the new one is
    // computed.
    out[10] = out[11] = 0;
    uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, {out.data(), 20})));
    out[10] = c >> 8, out[11] = c & 0xff;
  } else {
    out[6] = kProtoTCP;
    // IPv6 counts what follows its 40-byte header, whereas the IPv4 total above includes the
    // header.
    out[4] = static_cast<uint8_t>(t.size() >> 8), out[5] = static_cast<uint8_t>(t.size());
  }
  uint32_t sum = ChecksumAdd(0, {src.addr.data(), src.addr.size()});
  sum = ChecksumAdd(sum, {dst.addr.data(), dst.addr.size()});
  sum += kProtoTCP + static_cast<uint32_t>(t.size());
  // Bytes 16 and 17 of t are still zero here, as the sum needs; the result goes into them
  // afterwards.
  sum = ChecksumAdd(sum, t);
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(sum));
  t[16] = c >> 8, t[17] = c & 0xff;
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

TEST(TunPacket, ParsesWhatItBuilds) {
  for (auto [src, dst] : {std::pair{AP("198.18.0.1", 40000), AP("10.0.0.2", 53)},
                          std::pair{AP("fdfe:dcba:9876::1", 40000), AP("2001:db8::2", 53)}}) {
    auto udp = BuildUDP(src, dst, std::vector<uint8_t>{1, 2, 3});
    auto v = ParsePacket(udp);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->proto, kProtoUDP);
    EXPECT_EQ(v->Source(), src);
    EXPECT_EQ(v->Destination(), dst);
    EXPECT_EQ(v->payloadLength, 3u);
    EXPECT_TRUE(TransportChecksumOK(udp));
    EXPECT_TRUE(HeaderChecksumOK(udp));
    auto tcp = TCP(src, dst, kTcpSyn, "hello");
    v = ParsePacket(tcp);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->proto, kProtoTCP);
    EXPECT_EQ(v->tcpFlags, kTcpSyn);
    EXPECT_EQ(v->payloadLength, 5u);
    EXPECT_TRUE(TransportChecksumOK(tcp));
  }
}

// Every cut of a valid packet is refused, as are broken length fields.
TEST(TunPacket, TruncatedAndMalformedAreRefused) {
  for (auto pkt : {TCP(AP("10.0.0.1", 1), AP("10.0.0.2", 2), kTcpAck, "abc"),
                   BuildUDP(AP("fd00::1", 1), AP("fd00::2", 2), std::vector<uint8_t>(9, 7))}) {
    // Starts at the empty span and stops one byte short of the whole packet: 43 bytes for the TCP
    // one (20 + 20 + 3), 57 for the UDP one (40 + 8 + 9).
    for (size_t n = 0; n < pkt.size(); ++n)
      EXPECT_FALSE(ParsePacket(std::span(pkt).first(n))) << n;
    // Trailing bytes beyond the IP length are ignored.
    auto longer = pkt;
    longer.push_back(0);
    auto v = ParsePacket(longer);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->length, pkt.size());
  }
  using Edit = void (*)(std::vector<uint8_t>&);
  // Offsets below 20 are in the IPv4 header, 20 + 12 is the TCP data offset. The packet has 43
  // bytes, so a header length of 0x4f (60 bytes) overruns it and a total raised by one asks for
  // 44. TCP offset 0xf0 means 60 bytes where 23 are left, and 0x40 means 16, less than the fixed
  // 20.
  const std::pair<const char*, Edit> edits[] = {
      {"version 5", [](std::vector<uint8_t>& p) { p[0] = 0x55; }},
      {"ihl 4", [](std::vector<uint8_t>& p) { p[0] = 0x44; }},
      {"ihl past total", [](std::vector<uint8_t>& p) { p[0] = 0x4f; }},
      {"total past data", [](std::vector<uint8_t>& p) { p[3] += 1; }},
      {"fragment", [](std::vector<uint8_t>& p) { p[7] = 1; }},
      {"more fragments", [](std::vector<uint8_t>& p) { p[6] |= 0x20; }},
      {"tcp offset past data", [](std::vector<uint8_t>& p) { p[20 + 12] = 0xf0; }},
      {"tcp offset 4", [](std::vector<uint8_t>& p) { p[20 + 12] = 0x40; }},
      {"unknown proto", [](std::vector<uint8_t>& p) { p[9] = 47; }},
  };
  for (const auto& [what, edit] : edits) {
    // Built afresh for each edit, so a refusal comes from that one change and not from an earlier
    // one.
    auto pkt = TCP(AP("10.0.0.1", 1), AP("10.0.0.2", 2), kTcpAck, "abc");
    edit(pkt);
    EXPECT_FALSE(ParsePacket(pkt)) << what;
  }
  auto udp = BuildUDP(AP("10.0.0.1", 1), AP("10.0.0.2", 2), std::vector<uint8_t>(4, 0));
  // The low byte of the UDP length, 12 in the valid packet (8 header + 4 data). 7 and 13 lie just
  // outside what can be right.
  udp[20 + 5] = 7;  // UDP length below its header
  EXPECT_FALSE(ParsePacket(udp));
  udp[20 + 5] = 13;  // past the IP payload
  EXPECT_FALSE(ParsePacket(udp));
  auto v6 = BuildUDP(AP("fd00::1", 1), AP("fd00::2", 2), {});
  // Byte 6 of an IPv6 header is the next-header field.
  v6[6] = 0;  // hop-by-hop options: not carried
  EXPECT_FALSE(ParsePacket(v6));
}

TEST(TunPacket, RewriteKeepsChecksumsValid) {
  struct Case {
    AddrPort src, dst, newSrc, newDst;
  };
  const Case cases[] = {
      {AP("198.18.0.1", 43210), AP("93.184.216.34", 443), AP("198.18.0.2", 10000), AP("198.18.0.1", 36000)},
      {AP("fdfe:dcba:9876::1", 1), AP("2001:db8::5", 80), AP("fdfe:dcba:9876::2", 65000),
       AP("fdfe:dcba:9876::1", 2)},
  };
  for (const auto& c : cases) {
    for (bool tcp : {true, false}) {
      // The 33 data bytes make the UDP length odd (41), so the checksum also has to cope with a
      // last byte that has no partner.
      auto pkt = tcp ? TCP(c.src, c.dst, kTcpAck, "payload!") : BuildUDP(c.src, c.dst, std::vector<uint8_t>(33, 9));
      auto v = ParsePacket(pkt);
      ASSERT_TRUE(v);
      RewriteAddrs(pkt, *v, c.newSrc, c.newDst);
      // Parsed again so that the checks look at the rewritten bytes and not at the view taken
      // before the rewrite.
      auto w = ParsePacket(pkt);
      ASSERT_TRUE(w);
      EXPECT_EQ(w->Source(), c.newSrc);
      EXPECT_EQ(w->Destination(), c.newDst);
      EXPECT_TRUE(TransportChecksumOK(pkt)) << tcp;
      EXPECT_TRUE(HeaderChecksumOK(pkt));
    }
  }
}

TEST(TunPacket, EchoReplySwapsAndVerifies) {
  for (auto [a, b] : {std::pair{"198.18.0.1", "10.9.0.1"}, std::pair{"fdfe:dcba:9876::1", "2001:db8::9"}}) {
    IpAddr src = *IpAddr::Parse(a), dst = *IpAddr::Parse(b);
    // Echo request is type 8 in ICMP and 128 in ICMPv6. The checksum in bytes 2 and 3 is left zero
    // for BuildICMPPacket to fill; identifier 0x1234 and sequence 7 follow.
    std::vector<uint8_t> icmp = {uint8_t(src.Is4() ? 8 : 128), 0, 0, 0, 0x12, 0x34, 0, 7, 'p', 'i', 'n', 'g'};
    auto req = BuildICMPPacket(src, dst, icmp);
    auto v = ParsePacket(req);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->IsEchoRequest());
    EXPECT_EQ(v->icmpId, 0x1234);
    EXPECT_EQ(v->icmpSeq, 7);
    EXPECT_TRUE(TransportChecksumOK(req));
    auto reply = BuildEchoReply(req, *v);
    auto r = ParsePacket(reply);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->IsEchoRequest());
    EXPECT_EQ(r->src, dst);
    EXPECT_EQ(r->dst, src);
    // The reply types matching 8 and 128.
    EXPECT_EQ(r->icmpType, src.Is4() ? 0 : 129);
    EXPECT_EQ(r->icmpSeq, 7);
    EXPECT_TRUE(TransportChecksumOK(reply));
  }
}

TEST(TunNat, BoundedInSizeAndIdleTime) {
  // Five ports for three entries: the table fills up before the ports run out, which leaves unused
  // ports to show the order in which they are given out.
  TcpNat::Limits limits;
  limits.maxEntries = 3;
  limits.pendingIdle = std::chrono::seconds(30);
  limits.activeIdle = std::chrono::seconds(600);
  limits.firstPort = 100;
  limits.lastPort = 104;
  TcpNat nat(limits);
  // The table is handed the time with each call that needs it, so the test moves the clock by hand
  // and does not sleep.
  auto t0 = TcpNat::Clock::time_point{} + std::chrono::hours(1);
  auto dst = AP("10.0.0.2", 80);
  auto p1 = nat.Lookup(AP("198.18.0.1", 1), dst, t0);
  auto p2 = nat.Lookup(AP("198.18.0.1", 2), dst, t0);
  auto p3 = nat.Lookup(AP("198.18.0.1", 3), dst, t0);
  ASSERT_TRUE(p1 && p2 && p3);
  // The same source and destination find their existing entry and port, even with the table full.
  EXPECT_EQ(*nat.Lookup(AP("198.18.0.1", 1), dst, t0), *p1);
  EXPECT_EQ(nat.Reverse(*p2, t0)->source, AP("198.18.0.1", 2));
  // Full of live flows: a new one is refused.
  EXPECT_FALSE(nat.Lookup(AP("198.18.0.1", 4), dst, t0));
  nat.Accepted(*p1);
  // Past the pending limit only the accepted flow is left.
  auto t1 = t0 + std::chrono::seconds(31);
  // Lookup makes the room itself, with no Sweep before it: the second and third flows have been
  // idle 31 s against a pending limit of 30, while the accepted one has 600. That leaves the first
  // flow and the new one.
  auto p4 = nat.Lookup(AP("198.18.0.1", 4), dst, t1);
  ASSERT_TRUE(p4);
  EXPECT_EQ(nat.Size(), 2u);
  EXPECT_FALSE(nat.Reverse(*p2, t1));
  EXPECT_TRUE(nat.Reverse(*p1, t1));
  // Ports go round: the freed ones come back only after the unused ones.
  EXPECT_EQ(*p4, 103);
  // An ended flow lives the short time only.
  nat.Ended(*p1, t1);
  // 31 s after its end the flow is past the 30 s limit, though far from the 600 s it had while
  // accepted.
  nat.Sweep(t1 + std::chrono::seconds(31));
  EXPECT_FALSE(nat.Reverse(*p1, t1 + std::chrono::seconds(31)));
  // An accepted flow expires when idle beyond its limit.
  nat.Accepted(*p4);
  nat.Sweep(t1 + std::chrono::seconds(601));
  EXPECT_EQ(nat.Size(), 0u);
}

// The UDP flows' table: one idle limit (the UDP time-out) in either
// direction; a reply refreshes the flow, looking at it does not.
TEST(TunNat, UdpFlowsIdleOutAfterTheirTimeOut) {
  TcpNat::Limits limits;
  // With both limits equal it makes no difference that no flow here is reported as accepted.
  limits.pendingIdle = limits.activeIdle = std::chrono::seconds(5);
  TcpNat nat(limits);
  auto t0 = TcpNat::Clock::time_point{} + std::chrono::hours(1);
  auto port = nat.Lookup(AP("198.18.0.1", 1), AP("10.0.0.2", 53), t0);
  ASSERT_TRUE(port);
  ASSERT_TRUE(nat.Reverse(*port, t0 + std::chrono::seconds(4)));  // a reply
  // Counted from the creation at 0 s, both sweeps would be past the 5 s limit; counted from the
  // reply at 4 s, the flow has been idle for 2 s and 4 s.
  for (int s : {6, 8}) {
    nat.Sweep(t0 + std::chrono::seconds(s));
    ASSERT_TRUE(nat.Peek(*port)) << s;
  }
  // 5.1 s after the reply, but 1.1 s after the last Peek: had Peek refreshed the flow, it would
  // still be here.
  nat.Sweep(t0 + std::chrono::milliseconds(9100));
  EXPECT_FALSE(nat.Peek(*port));
  EXPECT_EQ(nat.Size(), 0u);
}

// Full of live UDP entries, a new one ends the one idle longest.
TEST(TunNat, FullUdpTableEndsTheFlowIdleLongest) {
  TcpNat::Limits limits;
  limits.maxEntries = 2;
  // Far longer than the 3 s the test spans, so no entry can leave by expiring and the loss of one
  // must come from evictOldest.
  limits.pendingIdle = limits.activeIdle = std::chrono::seconds(300);
  limits.evictOldest = true;
  TcpNat nat(limits);
  auto t0 = TcpNat::Clock::time_point{} + std::chrono::hours(1);
  auto dst = AP("10.0.0.2", 53);
  auto a = nat.Lookup(AP("198.18.0.1", 1), dst, t0);
  auto b = nat.Lookup(AP("198.18.0.1", 2), dst, t0 + std::chrono::seconds(1));
  ASSERT_TRUE(a && b);
  // The reply moves the first flow's last use to 2 s, past the second's 1 s, so the older entry is
  // no longer the one idle longest.
  ASSERT_TRUE(nat.Reverse(*a, t0 + std::chrono::seconds(2)));
  auto c = nat.Lookup(AP("198.18.0.1", 3), dst, t0 + std::chrono::seconds(3));
  ASSERT_TRUE(c);
  EXPECT_TRUE(nat.Peek(*a));
  EXPECT_FALSE(nat.Peek(*b));
  EXPECT_EQ(nat.Size(), 2u);
}

// The MSS option of a SYN is read and raised wherever it sits among the
// options, the checksum kept; malformed options and other packets are
// left alone.
TEST(TunPacket, RaiseMssOfSynOnly) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    uint8_t flags;
    std::string options;
    int want;  // the MSS after, or -1: unchanged
  };
  // The bytes 02 04 05 b4 are kind 2, length 4 and the value 0x05b4 = 1460. Each option text is a
  // multiple of 4 long, as TCP() needs, and the s suffix keeps its zero bytes. A zero length would
  // hold a walker that advances by it in place forever. In "past the header" the option claims 4
  // bytes where 2 are left, so its value would be taken from the payload.
  const Case cases[] = {
      {"first", kTcpSyn | kTcpAck, "\x02\x04\x05\xb4"s, 8960},
      {"after no-ops, odd offset", kTcpSyn, "\x01\x02\x04\x05\xb4\x01\x01\x01"s, 8960},
      {"after window scale", kTcpSyn, "\x01\x03\x03\x07\x02\x04\x05\xb4"s, 8960},
      {"already larger", kTcpSyn, "\x02\x04\xff\x00"s, -1},
      {"none", kTcpSyn, "\x01\x01\x01\x00"s, -1},
      {"not a SYN", kTcpAck, "\x02\x04\x05\xb4"s, -1},
      {"length zero", kTcpSyn, "\x05\x00\x02\x04"s, -1},
      {"past the header", kTcpSyn, "\x01\x01\x02\x04"s, -1},
  };
  for (const AddrPort& src : {AP("198.18.0.1", 4242), AP("fdfe:dcba:9876::1", 4242)}) {
    const AddrPort dst = src.addr.Is4() ? AP("198.18.0.2", 10000) : AP("fdfe:dcba:9876::2", 10000);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + src.String());
      auto pkt = TCP(src, dst, c.flags, "data", c.options);
      const auto before = pkt;
      auto v = ParsePacket(pkt);
      ASSERT_TRUE(v);
      auto read = MssOf(pkt, *v);
      // The "already larger" case has a readable MSS too; it is just not raised, since 0xff00 =
      // 65280 exceeds 8960.
      EXPECT_EQ(read.has_value(), c.want >= 0 || std::string_view(c.name) == "already larger");
      if (c.want >= 0) EXPECT_EQ(read.value_or(0), 1460);
      EXPECT_EQ(RaiseMss(pkt, *v, 8960), c.want >= 0);
      EXPECT_TRUE(TransportChecksumOK(pkt));
      if (c.want < 0) {
        // The whole packet is compared, so a checksum rewritten without need would show as well.
        EXPECT_EQ(pkt, before);
        continue;
      }
      // Skips the 20 fixed TCP bytes, then the option's kind and length. After one no-op over IPv4
      // this is 20 + 20 + 1 + 2 = 43, an odd offset, so the value straddles two checksum words.
      const size_t at = v->transportOffset + 20 + c.options.find("\x02\x04"s) + 2;
      EXPECT_EQ(pkt[at] << 8 | pkt[at + 1], c.want);
    }
  }
}

}  // namespace
}  // namespace krav::listener::tun
