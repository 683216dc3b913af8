// What the TUN inbound's lwIP takes: a whole TCP super-packet the kernel
// wrote as one segment, its checksum left partial, while a packet not
// marked as the kernel's still has its checksums checked. And what a stack
// device's dial sends: segments that fit the device's MTU; and that no
// packet crosses from one lwIP interface to another.
#include "listener/tun/lwip_stack.hpp"
#include "listener/tun/packet.hpp"
#include "net/stack/lwip_stack.hpp"
#include "testing/async.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace krav::listener::tun {
namespace {

using testsupport::Await;

void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, static_cast<uint16_t>(v >> 16));
  PutBe16(p + 2, static_cast<uint16_t>(v));
}
uint32_t GetBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

enum class Sum { Full, Partial, Wrong };

// One IPv4 TCP segment from src to dst; Partial: the pseudo header's sum
// alone in the field, as the kernel leaves a super-packet's.
std::vector<uint8_t> LwipTestSegment(const AddrPort& src, const AddrPort& dst, uint8_t flags, uint32_t seq,
                                     uint32_t ack, std::string_view payload, Sum sum,
                                     std::span<const uint8_t> options = {}) {
  const size_t head = 20 + options.size();
  std::vector<uint8_t> p(20 + head + payload.size(), 0);
  p[0] = 0x45;
  PutBe16(&p[2], static_cast<uint16_t>(p.size()));
  p[6] = 0x40;
  p[8] = 64;
  p[9] = kProtoTCP;
  std::memcpy(&p[12], src.addr.data(), 4);
  std::memcpy(&p[16], dst.addr.data(), 4);
  PutBe16(&p[10], static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, {p.data(), 20}))));
  uint8_t* t = &p[20];
  PutBe16(t, src.port);
  PutBe16(t + 2, dst.port);
  PutBe32(t + 4, seq);
  PutBe32(t + 8, ack);
  t[12] = static_cast<uint8_t>(head / 4 << 4);
  t[13] = flags;
  PutBe16(t + 14, 0xffff);
  if (!options.empty()) std::memcpy(t + 20, options.data(), options.size());
  std::memcpy(t + head, payload.data(), payload.size());
  const size_t tlen = p.size() - 20;
  uint32_t pseudo = ChecksumAdd(0, {&p[12], 8}) + kProtoTCP + static_cast<uint32_t>(tlen);
  uint16_t field = sum == Sum::Partial ? ChecksumFold(pseudo)
                                       : static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(pseudo, {t, tlen})));
  if (sum == Sum::Wrong) field = static_cast<uint16_t>(field ^ 0x5a5a);
  PutBe16(t + 16, field);
  return p;
}

// An lwIP stack on server whose output is recorded, and one connection to
// it from client, past its handshake: what it sent, the connection it
// accepted and the server's next sequence number.
struct ConnectedStack {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> sent;
  StreamConnPtr accepted;
  std::shared_ptr<LwipStack> stack;
  uint32_t serverSeq = 0;

  // False (with a failure recorded) when the stack did not start or the
  // handshake did not end in an accepted connection.
  bool Connect(const AddrPort& server, const AddrPort& client, uint32_t iss, bool kernelSums = false) {
    auto started = LwipStack::Start(
        IpPrefix(server.addr, 30), IpPrefix(), server.port,
        [this](std::span<const uint8_t> pkt) {
          std::lock_guard l(mu);
          sent.emplace_back(pkt.begin(), pkt.end());
        },
        [this](StreamConnPtr conn, uint16_t) {
          std::lock_guard l(mu);
          accepted = std::move(conn);
          return uint16_t{0};
        },
        {}, kernelSums);
    if (!started.ok()) {
      ADD_FAILURE() << started.error().Message();
      return false;
    }
    stack = *started;
    stack->Input(LwipTestSegment(client, server, kTcpSyn, iss, 0, {}, Sum::Full));
    {
      std::lock_guard l(mu);
      if (sent.size() != 1u || (sent[0][33] & (kTcpSyn | kTcpAck)) != (kTcpSyn | kTcpAck)) {
        ADD_FAILURE() << "no SYN-ACK alone for the SYN";
        return false;
      }
      serverSeq = GetBe32(sent[0].data() + 24) + 1;
    }
    stack->Input(LwipTestSegment(client, server, kTcpAck, iss + 1, serverSeq, {}, Sum::Full));
    std::lock_guard l(mu);
    if (!accepted) ADD_FAILURE() << "no connection accepted";
    return accepted != nullptr;
  }
};

TEST(LwipStackInput, KernelSuperPacketsArriveWholeForeignChecksumsStayChecked) {
  const AddrPort server{*IpAddr::Parse("198.18.7.1"), 7}, client{*IpAddr::Parse("198.18.7.2"), 40000};
  ConnectedStack c;
  const uint32_t iss = 1000;
  ASSERT_TRUE(c.Connect(server, client, iss));
  auto& stack = c.stack;
  const uint32_t serverSeq = c.serverSeq;
  StreamConnPtr conn = c.accepted;

  // A stranger's segment with a bad checksum is dropped, then the kernel's
  // super-packet for the same bytes, checksum partial, is taken whole, and
  // a foreign one with a good checksum after it.
  std::string big(30000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  const std::string after(100, 'Y');
  stack->Input(LwipTestSegment(client, server, kTcpAck, iss + 1, serverSeq, std::string(1000, 'X'), Sum::Wrong));
  stack->Input(LwipTestSegment(client, server, kTcpAck | 0x08, iss + 1, serverSeq, big, Sum::Partial), true);
  stack->Input(LwipTestSegment(client, server, kTcpAck | 0x08, iss + 1 + static_cast<uint32_t>(big.size()),
                                  serverSeq, after, Sum::Full));
  // And a partial checksum from a stranger is a wrong one.
  stack->Input(LwipTestSegment(client, server, kTcpAck, iss + 1 + static_cast<uint32_t>(big.size() + after.size()),
                                  serverSeq, std::string(10, 'Z'), Sum::Partial));

  std::string got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < big.size() + after.size()) {
    auto n = Await(conn->Read(buf));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, big + after);
  // Nothing beyond: the stranger's partial checksum was refused.
  EXPECT_FALSE(conn->SetReadDeadline(Clock::now()));
  auto more = Await(conn->Read(buf));
  EXPECT_FALSE(more.ok());
  (void)conn->Close();
  stack->Close();
}

// The TCP checksum of an IPv4 packet holds.
bool TcpChecksumOK(std::span<const uint8_t> p) {
  const size_t tlen = p.size() - 20;
  const uint32_t pseudo = ChecksumAdd(0, p.subspan(12, 8)) + kProtoTCP + static_cast<uint32_t>(tlen);
  return ChecksumFold(ChecksumAdd(pseudo, p.subspan(20, tlen))) == 0xffff;
}

// With kernelSums lwIP makes no TCP checksum (the kernel finishes it from
// the pseudo header's sum the TUN stack writes there); without, a full one
// as before. The IP header's it always makes.
TEST(LwipStackInput, KernelSumsLeaveTcpChecksumsToTheKernel) {
  for (bool kernelSums : {true, false}) {
    SCOPED_TRACE(kernelSums);
    const AddrPort server{*IpAddr::Parse("198.18.8.1"), 7}, client{*IpAddr::Parse("198.18.8.2"), 40000};
    ConnectedStack c;
    ASSERT_TRUE(c.Connect(server, client, 2000, kernelSums));
    auto& stack = c.stack;
    auto& mu = c.mu;
    auto& sent = c.sent;
    StreamConnPtr conn = c.accepted;
    const std::string body(5000, 'k');
    ASSERT_TRUE(Await(conn->Write(testsupport::Bytes(body))).ok());
    ASSERT_TRUE(testsupport::Eventually([&] {
      std::lock_guard l(mu);
      return sent.size() >= 2;
    }));
    {
      std::lock_guard l(mu);
      size_t data = 0;
      for (const auto& p : sent) {
        ASSERT_GE(p.size(), 40u);
        EXPECT_EQ(ChecksumFold(ChecksumAdd(0, std::span(p).first(20))), 0xffff);
        if (kernelSums) {
          EXPECT_EQ(p[36] << 8 | p[37], 0);
        } else {
          EXPECT_TRUE(TcpChecksumOK(p));
        }
        data += p.size() - 20 - (p[32] >> 4) * 4;
      }
      EXPECT_GT(data, 0u);
    }
    (void)conn->Close();
    stack->Close();
  }
}

// One IPv4 UDP datagram, checksums whole.
std::vector<uint8_t> UdpTestPacket(const AddrPort& src, const AddrPort& dst, std::string_view payload) {
  std::vector<uint8_t> p(28 + payload.size(), 0);
  p[0] = 0x45;
  PutBe16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = kProtoUDP;
  std::memcpy(&p[12], src.addr.data(), 4);
  std::memcpy(&p[16], dst.addr.data(), 4);
  PutBe16(&p[10], static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, {p.data(), 20}))));
  uint8_t* u = &p[20];
  PutBe16(u, src.port);
  PutBe16(u + 2, dst.port);
  PutBe16(u + 4, static_cast<uint16_t>(8 + payload.size()));
  std::memcpy(u + 8, payload.data(), payload.size());
  const uint32_t pseudo = ChecksumAdd(0, {&p[12], 8}) + kProtoUDP + static_cast<uint32_t>(8 + payload.size());
  PutBe16(u + 6, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(pseudo, {u, 8 + payload.size()}))));
  return p;
}

// A tunnel's peer sends to an address of the TUN inbound's range, and the
// TUN's lwIP takes a packet for the tunnel's address: each is dropped where
// it arrived, never routed out of the other interface (into the host's
// kernel, or to the tunnel's peer past the rules).
TEST(StackDeviceDial, NoPacketCrossesToAnotherInterface) {
  const AddrPort tunSide{*IpAddr::Parse("198.18.9.1"), 9}, deviceAddr{*IpAddr::Parse("10.78.0.2"), 5353};
  std::mutex mu;
  std::vector<std::string> toKernel, toPeer;
  // What left an interface: its protocol and destination.
  auto describe = [](std::span<const uint8_t> p) {
    return fmt::format("protocol {} to {}.{}.{}.{}", p[9], p[16], p[17], p[18], p[19]);
  };
  auto stack = LwipStack::Start(
      IpPrefix(tunSide.addr, 16), IpPrefix(), tunSide.port,
      [&](std::span<const uint8_t> pkt) {
        std::lock_guard l(mu);
        toKernel.push_back(describe(pkt));
      },
      {}, [](uint16_t, std::vector<uint8_t>) {});
  ASSERT_TRUE(stack.ok()) << stack.error().Message();
  auto dev = netstack::Device::Create({IpPrefix(deviceAddr.addr, 32)}, 1500);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  (*dev)->SetOutput([&](std::span<const uint8_t> pkt) {
    std::lock_guard l(mu);
    toPeer.push_back(describe(pkt));
  });
  ASSERT_FALSE((*dev)->Start());

  const AddrPort peer{*IpAddr::Parse("10.78.0.1"), 40000}, host{*IpAddr::Parse("198.18.200.7"), 22};
  const AddrPort app{*IpAddr::Parse("198.18.9.2"), 41000};
  // The peer to a host address behind the TUN, to the TUN's own address,
  // and a local program to the tunnel's address.
  (*dev)->Input(UdpTestPacket(peer, host, "from the tunnel's peer"));
  (*dev)->Input(UdpTestPacket(peer, tunSide, "from the tunnel's peer"));
  (*stack)->Input(UdpTestPacket(app, deviceAddr, "from a local program"));
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(toKernel.empty()) << fmt::format("{}", fmt::join(toKernel, "; "));
    EXPECT_TRUE(toPeer.empty()) << fmt::format("{}", fmt::join(toPeer, "; "));
  }
  (*dev)->Close();
  (*stack)->Close();
}

// A 1,280-byte device whose peer offers the 1,460-byte MSS of a 1,500-byte
// link: the dial's segments carry at most 1,240 bytes, unfragmented.
TEST(StackDeviceDial, SegmentsFitTheDevicesMtuWhateverThePeerOffers) {
  const AddrPort local{*IpAddr::Parse("10.77.0.2"), 0}, server{*IpAddr::Parse("10.77.0.1"), 80};
  auto dev = netstack::Device::Create({IpPrefix(local.addr, 32)}, 1280);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  std::mutex mu;
  std::vector<std::vector<uint8_t>> sent;
  (*dev)->SetOutput([&](std::span<const uint8_t> pkt) {
    std::lock_guard l(mu);
    sent.emplace_back(pkt.begin(), pkt.end());
  });
  ASSERT_FALSE((*dev)->Start());
  auto dial = testsupport::Start((*dev)->DialTcp(Context::Background(), server));
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard l(mu);
    return !sent.empty();
  }));
  AddrPort client;
  uint32_t clientSeq = 0;
  {
    std::lock_guard l(mu);
    const uint8_t* t = sent[0].data() + 20;
    ASSERT_EQ(t[13] & kTcpSyn, kTcpSyn);
    client = {local.addr, static_cast<uint16_t>(t[0] << 8 | t[1])};
    clientSeq = GetBe32(t + 4) + 1;
    sent.clear();
  }
  const uint32_t iss = 5000;
  const uint8_t mss1460[] = {2, 4, 0x05, 0xb4};
  (*dev)->Input(LwipTestSegment(server, client, kTcpSyn | kTcpAck, iss, clientSeq, {}, Sum::Full, mss1460));
  auto conn = testsupport::Get(dial);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();

  const std::string body(20000, 'm');
  ASSERT_TRUE(Await((*conn)->Write(testsupport::Bytes(body))).ok());
  size_t carried = 0;
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard l(mu);
    carried = 0;
    for (const auto& p : sent) {
      EXPECT_LE(p.size(), 1280u);
      EXPECT_EQ(GetBe32(&p[4]) & 0x3fff, 0u) << "a fragment";
      EXPECT_TRUE(TcpChecksumOK(p));
      carried += p.size() - 20 - (p[32] >> 4) * 4;
    }
    // lwIP sends what its first window allows: a few full segments.
    return carried >= 2 * 1240;
  }));
  {
    std::lock_guard l(mu);
    size_t largest = 0;
    for (const auto& p : sent) largest = std::max(largest, p.size());
    EXPECT_EQ(largest, 1280u);
  }
  (void)(*conn)->Close();
  (*dev)->Close();
}

}  // namespace
}  // namespace krav::listener::tun
