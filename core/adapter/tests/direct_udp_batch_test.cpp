// The direct adapter's UDP socket reads what has arrived and writes what it
// is given in batches: every datagram comes out whole and in the order
// sent, through either read, a batch reaches each destination in order, a
// datagram too large for ReadFrom's buffer fails alone, a read that waits
// still ends at its deadline, a reply after a held read found nothing is
// still read, each datagram of a batch keeps its own sender, and a joined
// (GRO) read comes out as the datagrams it joined.
#include "adapter/outbound/direct.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krav::adapter::outbound {
namespace {

using testsupport::Await;

// A plain socket on 127.0.0.1 that sends to the flow.
struct UdpPeer {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  UdpPeer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 4 << 20;
    // Room for a whole test's datagrams (the forced form needs root).
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd); }
  // b as datagrams of segment bytes (the last may be shorter), one send the
  // kernel segments (UDP GSO); on loopback a UDP_GRO socket receives it whole.
  bool SendSegmented(uint16_t to, const std::vector<uint8_t>& b, uint16_t segment) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    iovec iov{const_cast<uint8_t*>(b.data()), b.size()};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_name = &a;
    m.msg_namelen = sizeof a;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    return ::sendmsg(fd, &m, 0) == static_cast<ssize_t>(b.size());
  }
  bool SendTo(uint16_t to, const std::vector<uint8_t>& b) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    return ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(b.size());
  }
};

Metadata FlowTo(uint16_t port) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::TUN;
  m.DstIP = *IpAddr::Parse("127.0.0.1");
  m.DstPort = port;
  return m;
}

std::vector<uint8_t> Datagram(size_t i) {
  // Sizes from one byte to a 9000-byte adapter MTU, and one beyond a 16 KiB
  // pool block (each read form meets it).
  const size_t sizes[] = {1, 1200, 9000, 1200, 64, 30000, 1200};
  std::vector<uint8_t> b(sizes[i % std::size(sizes)]);
  for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i * 7 + k);
  return b;
}

// The socket's own port, under the adapter's address.
uint16_t LocalPort(const DatagramConn& c) {
  AddrPtr a = c.LocalAddr();
  if (a && a->RawAddr()) a = a->RawAddr();
  auto ap = a ? a->GetAddrPort() : std::nullopt;
  return ap ? ap->port : 0;
}

// A direct flow to the peer on 127.0.0.1 with its way out opened (a first
// datagram to the peer), so its local port is known; null on failure.
struct OpenedFlow {
  PacketConnPtr pc;
  uint16_t local = 0;
};
OpenedFlow OpenFlow(uint16_t peerPort) {
  auto pc = Await(NewDirect()->ListenPacketContext(Context::Background(), FlowTo(peerPort)));
  if (!pc.ok()) {
    ADD_FAILURE() << pc.error().Message();
    return {};
  }
  std::vector<uint8_t> hello = {1};
  auto sent = Await((*pc)->WriteTo(hello, std::make_shared<UdpAddr>(*IpAddr::Parse("127.0.0.1"), peerPort)));
  if (!sent.ok()) {
    ADD_FAILURE() << sent.error().Message();
    return {};
  }
  const uint16_t local = LocalPort(**pc);
  if (local == 0) return {};
  return {*pc, local};
}

TEST(DirectUdpBatch, DatagramsComeOutWholeAndInOrder) {
  UdpPeer peer;
  ASSERT_NE(peer.port, 0);
  auto [pc, local] = OpenFlow(peer.port);
  ASSERT_TRUE(pc);

  // More than two batches queued before the first read.
  constexpr size_t kCount = 45;
  for (size_t i = 0; i < kCount; ++i) ASSERT_TRUE(peer.SendTo(local, Datagram(i)));
  std::vector<uint8_t> buf(65535);
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const auto want = Datagram(i);
    if (i % 2 == 0) {
      auto r = Await(pc->WaitReadFrom());
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(std::vector<uint8_t>(r->data.begin(), r->data.end()), want);
      ASSERT_TRUE(r->from);
      EXPECT_EQ(r->from->GetAddrPort()->port, peer.port);
      if (r->release) r->release();
    } else {
      auto r = Await(pc->ReadFrom(buf));
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first)), want);
    }
  }
  (void)pc->Close();
}

// A batch in runs to two peers: each gets its own datagrams whole, in order.
TEST(DirectUdpBatch, BatchWrittenInOrderToEachDestination) {
  UdpPeer a, b;
  ASSERT_NE(a.port, 0);
  ASSERT_NE(b.port, 0);
  auto pc = Await(NewDirect()->ListenPacketContext(Context::Background(), FlowTo(a.port)));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  auto toA = std::make_shared<UdpAddr>(*IpAddr::Parse("127.0.0.1"), a.port);
  auto toB = std::make_shared<UdpAddr>(*IpAddr::Parse("127.0.0.1"), b.port);
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<OutDatagram> batch;
  constexpr size_t kCount = 40;
  for (size_t i = 0; i < kCount; ++i) payloads.push_back(Datagram(i));
  // Runs of 1, 2, 3 … to one peer, then the other.
  size_t run = 1, inRun = 0;
  bool first = true;
  for (size_t i = 0; i < kCount; ++i) {
    batch.push_back(OutDatagram{payloads[i], first ? toA : toB});
    if (++inRun == run) {
      inRun = 0;
      ++run;
      first = !first;
    }
  }
  std::span<const OutDatagram> all(batch);
  auto sent = Await((*pc)->WriteToBatch(all));
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  EXPECT_EQ(*sent, kCount);
  std::vector<uint8_t> buf(65535);
  for (const UdpPeer* peer : {&a, &b}) {
    for (size_t i = 0; i < kCount; ++i) {
      if ((batch[i].to == toA) != (peer == &a)) continue;
      SCOPED_TRACE(i);
      timeval tv{5, 0};
      ::setsockopt(peer->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = ::recv(peer->fd, buf.data(), buf.size(), 0);
      ASSERT_GE(n, 0);
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), payloads[i]);
    }
  }
  (void)(*pc)->Close();
}

TEST(DirectUdpBatch, TooLargeForTheBufferFailsAloneAndDeadlineHolds) {
  UdpPeer peer;
  ASSERT_NE(peer.port, 0);
  auto [pc, local] = OpenFlow(peer.port);
  ASSERT_TRUE(pc);

  ASSERT_TRUE(peer.SendTo(local, std::vector<uint8_t>(3000, 9)));
  ASSERT_TRUE(peer.SendTo(local, std::vector<uint8_t>{4, 5}));
  std::vector<uint8_t> small(100);
  auto cut = Await(pc->ReadFrom(small));
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().Is(net::socket::ErrDatagramTruncated())) << cut.error().Message();
  EXPECT_EQ(small[99], 9);
  auto next = Await(pc->ReadFrom(small));
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(next->first, 2u);
  EXPECT_EQ(small[0], 4);

  // Nothing left: a read with a near deadline ends with a time-out.
  ASSERT_FALSE(pc->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50)));
  auto late = Await(pc->WaitReadFrom());
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrTimeout())) << late.error().Message();
  (void)pc->Close();
}

// A flow that has just read lets the next replies gather before it reads
// again; a reply that comes only after that hold found nothing is still
// read, the moment it comes, and so is one after a long pause.
TEST(DirectUdpBatch, ReplyAfterAHoldThatFoundNothingIsRead) {
  UdpPeer peer;
  ASSERT_NE(peer.port, 0);
  auto [pc, local] = OpenFlow(peer.port);
  ASSERT_TRUE(pc);
  ASSERT_FALSE(pc->SetReadDeadline(Clock::now() + std::chrono::seconds(5)));
  std::vector<uint8_t> buf(65535);
  for (int pause : {30, 0, 1200}) {
    SCOPED_TRACE(pause);
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(peer.SendTo(local, Datagram(i)));
    for (size_t i = 0; i < 3; ++i) {
      auto r = Await(pc->ReadFrom(buf));
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->first, Datagram(i).size());
    }
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      (void)peer.SendTo(local, Datagram(5));
    });
    auto r = Await(pc->ReadFrom(buf));
    late.join();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first)), Datagram(5));
  }
  (void)pc->Close();
}

// Replies from two senders interleaved within one batch: each datagram
// names the sender it came from.
TEST(DirectUdpBatch, EachDatagramKeepsItsSender) {
  UdpPeer a, b;
  ASSERT_NE(a.port, 0);
  ASSERT_NE(b.port, 0);
  auto [pc, local] = OpenFlow(a.port);
  ASSERT_TRUE(pc);

  const bool fromA[] = {true, true, false, true, false, false, true, false, false, false, true, true};
  for (size_t i = 0; i < std::size(fromA); ++i) ASSERT_TRUE((fromA[i] ? a : b).SendTo(local, Datagram(i)));
  for (size_t i = 0; i < std::size(fromA); ++i) {
    SCOPED_TRACE(i);
    auto r = Await(pc->WaitReadFrom());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(std::vector<uint8_t>(r->data.begin(), r->data.end()), Datagram(i));
    ASSERT_TRUE(r->from);
    EXPECT_EQ(r->from->GetAddrPort()->port, fromA[i] ? a.port : b.port);
    if (r->release) r->release();
  }
  (void)pc->Close();
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(seed + k * 13);
  return b;
}

// Loopback hands a segmented send to a UDP_GRO socket as one super-datagram
// with its segment size: what the direct socket meets where a device joins.
TEST(DirectUdpBatch, LoopbackDeliversASegmentedSendJoined) {
  UdpPeer peer, rx;
  ASSERT_NE(rx.port, 0);
  if (!net::socket::EnableGro(rx.fd)) GTEST_SKIP() << "the kernel does not take UDP_GRO";
  const auto sent = Pattern(5 * 1200 + 300, 3);
  ASSERT_TRUE(peer.SendSegmented(rx.port, sent, 1200));
  std::vector<uint8_t> got(65536);
  iovec iov{got.data(), got.size()};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  ASSERT_EQ(::recvmsg(rx.fd, &m, 0), static_cast<ssize_t>(sent.size()));
  EXPECT_EQ(net::socket::GroSegment(m), 1200u);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
}

// A super-datagram read whole comes out as its datagrams, each with its
// sender and size (a last short one too), in order among plain ones; every
// read holds the block until released, in any order.
TEST(DirectUdpBatch, JoinedReadComesOutAsItsDatagrams) {
  UdpPeer a, b;
  ASSERT_NE(a.port, 0);
  ASSERT_NE(b.port, 0);
  auto [pc, local] = OpenFlow(a.port);
  ASSERT_TRUE(pc);

  const auto fromA = Pattern(5 * 1200 + 300, 1);
  const auto plain = Pattern(900, 2);
  const auto fromB = Pattern(3 * 1000, 5);
  ASSERT_TRUE(a.SendSegmented(local, fromA, 1200));
  ASSERT_TRUE(b.SendTo(local, plain));
  ASSERT_TRUE(b.SendSegmented(local, fromB, 1000));
  struct Want {
    const std::vector<uint8_t>* from;
    size_t at, n;
    uint16_t port;
  };
  std::vector<Want> want;
  for (size_t at = 0; at < fromA.size(); at += 1200) want.push_back({&fromA, at, std::min<size_t>(1200, fromA.size() - at), a.port});
  want.push_back({&plain, 0, plain.size(), b.port});
  for (size_t at = 0; at < fromB.size(); at += 1000) want.push_back({&fromB, at, 1000, b.port});
  std::vector<PacketRead> held;
  std::vector<uint8_t> buf(65535);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& w = want[i];
    const std::vector<uint8_t> expect(w.from->begin() + static_cast<std::ptrdiff_t>(w.at),
                                      w.from->begin() + static_cast<std::ptrdiff_t>(w.at + w.n));
    if (i == 4) {
      // ReadFrom copies out of a shared block too.
      auto r = Await(pc->ReadFrom(buf));
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first)), expect);
      ASSERT_TRUE(r->second);
      EXPECT_EQ(r->second->GetAddrPort()->port, w.port);
      continue;
    }
    auto r = Await(pc->WaitReadFrom());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(std::vector<uint8_t>(r->data.begin(), r->data.end()), expect);
    ASSERT_TRUE(r->from);
    EXPECT_EQ(r->from->GetAddrPort()->port, w.port);
    held.push_back(std::move(*r));
  }
  // Views of one block stay intact while others of it are released.
  for (size_t i = held.size(); i-- > 0;) {
    if (i % 2 == 0 && held[i].release) held[i].release();
  }
  EXPECT_EQ(std::vector<uint8_t>(held[1].data.begin(), held[1].data.end()),
            std::vector<uint8_t>(fromA.begin() + 1200, fromA.begin() + 2400));
  for (auto& r : held)
    if (r.release) r.release();
  (void)pc->Close();
}

}  // namespace
}  // namespace krav::adapter::outbound
