#include "common/async.hpp"
#include "common/buf/allocator.hpp"
#include "common/buf/buffer.hpp"
#include "common/lanes.hpp"
#include "net/socket/addr_convert.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"

#include "testing/async.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace krav::net::socket {
namespace {

using testsupport::Start;
using testsupport::Bytes;
using testsupport::Eventually;

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // bound of every wait; never reached when things work

struct TcpPair {
  std::shared_ptr<TcpConn> client, server;
};

awaitable<TcpPair> MakePair() {
  ip::tcp::acceptor acceptor(runtime::IoContext(), ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  auto to = FromEndpoint(acceptor.local_endpoint());
  auto client = co_await TcpConn::Connect(to);
  if (!client.ok()) throw std::runtime_error(client.error().Message());
  auto s = co_await acceptor.async_accept(asio::use_awaitable);
  co_return TcpPair{std::move(*client), TcpConn::New(std::move(s))};
}

std::string ReadString(TcpConn& c, size_t max = 64) {
  std::string out(max, '\0');
  auto n = RunSync(c.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size())));
  if (!n.ok()) return "error: " + n.error().Message();
  out.resize(*n);
  return out;
}

TEST(TcpConn, EchoAndCloseWriteIsEofAtPeer) {
  auto p = RunSync(MakePair());
  EXPECT_EQ(p.client->RemoteAddr()->String(), p.server->LocalAddr()->String());
  EXPECT_EQ(p.client->LocalAddr()->Network(), "tcp");
  EXPECT_GE(p.client->NativeHandle(), 0);

  ASSERT_TRUE(RunSync(p.client->Write(Bytes("hello"))).ok());
  EXPECT_EQ(ReadString(*p.server), "hello");

  auto b = buf::Buffer::NewPacket();
  std::memcpy(b.Extend(5).data(), "world", 5);
  ASSERT_TRUE(RunSync(p.server->WriteBuffer(std::move(b))).ok());
  auto in = buf::Buffer::NewPacket();
  ASSERT_TRUE(RunSync(p.client->ReadBuffer(in)).ok());
  EXPECT_EQ(std::string(in.Bytes().begin(), in.Bytes().end()), "world");

  ASSERT_FALSE(p.client->CloseWrite());
  uint8_t one[8];
  auto eof = RunSync(p.server->Read(one));
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(eof.error().Is(ErrEof()));
  // The other direction still works after the half close.
  ASSERT_TRUE(RunSync(p.server->Write(Bytes("bye"))).ok());
  EXPECT_EQ(ReadString(*p.client), "bye");

  EXPECT_FALSE(p.client->Close());
  EXPECT_FALSE(p.client->Close());  // idempotent
  EXPECT_EQ(p.client->NativeHandle(), -1);
  auto after = RunSync(p.client->Read(one));
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(ErrClosed()));
}

TEST(TcpConn, ReadDeadlineTimesOutAndClearing) {
  auto p = RunSync(MakePair());
  uint8_t b[8];
  ASSERT_FALSE(p.client->SetReadDeadline(Clock::now() + 50ms));
  auto r = RunSync(p.client->Read(b));  // pending when the timer fires
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
  EXPECT_TRUE(r.error().Timeout());
  EXPECT_TRUE(r.error().Temporary());
  EXPECT_NE(r.error().Message().find("i/o timeout"), std::string::npos);
  EXPECT_TRUE(RunSync(p.client->Read(b)).error().Is(ErrTimeout()));  // still passed

  ASSERT_FALSE(p.client->SetReadDeadline(TimePoint{}));
  ASSERT_TRUE(RunSync(p.server->Write(Bytes("x"))).ok());
  EXPECT_EQ(ReadString(*p.client), "x");

  // A deadline moved into the past wakes a pending read.
  const uint64_t waits = p.client->ReadWaitsBegun();
  auto pending = Start(p.client->Read(b));
  ASSERT_TRUE(Eventually([&] { return p.client->ReadWaitsBegun() > waits; }));
  ASSERT_FALSE(p.client->SetReadDeadline(Clock::now() - 1s));
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(pending.get().error().Is(ErrTimeout()));
  // Writes keep their own deadline.
  EXPECT_TRUE(RunSync(p.client->Write(Bytes("y"))).ok());
}

TEST(TcpConn, CloseFromAnotherThreadWakesPendingRead) {
  auto p = RunSync(MakePair());
  uint8_t b[8];
  const uint64_t waits = p.client->ReadWaitsBegun();
  auto pending = Start(p.client->Read(b));
  ASSERT_TRUE(Eventually([&] { return p.client->ReadWaitsBegun() > waits; }));
  std::thread([c = p.client] { c->Close(); }).join();
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrClosed()));
  // The peer sees the end of the stream.
  EXPECT_TRUE(RunSync(p.server->Read(b)).error().Is(ErrEof()));
}

// A socket moved to another lane while a read waits on it: the read waits
// again there and gets what comes next; deadlines and Close still reach it.
TEST(TcpConn, MoveToAnotherLaneCarriesAPendingRead) {
  auto p = RunSync(MakePair());
  ASSERT_GE(runtime::LaneCount(), 2u);
  auto& lane = &p.client->Context() == &runtime::LaneContext(0) ? runtime::LaneContext(1) : runtime::LaneContext(0);
  uint8_t b[8];
  const uint64_t waits = p.client->ReadWaitsBegun();
  auto pending = Start(p.client->Read(b));
  ASSERT_TRUE(Eventually([&] { return p.client->ReadWaitsBegun() > waits; }));
  ASSERT_FALSE(p.client->MoveTo(lane));
  EXPECT_EQ(&p.client->Context(), &lane);
  ASSERT_TRUE(Eventually([&] { return p.client->ReadWaitsBegun() > waits + 1; }));
  ASSERT_TRUE(RunSync(p.server->Write(Bytes("moved"))).ok());
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *r), "moved");
  EXPECT_FALSE(p.client->MoveTo(lane));  // already there
  // Both directions go on from the new lane.
  ASSERT_TRUE(RunSync(p.client->Write(Bytes("back"))).ok());
  EXPECT_EQ(ReadString(*p.server), "back");
  ASSERT_FALSE(p.client->SetReadDeadline(Clock::now() + 50ms));
  EXPECT_TRUE(RunSync(p.client->Read(b)).error().Is(ErrTimeout()));
  ASSERT_FALSE(p.client->SetReadDeadline(TimePoint{}));
  const uint64_t before = p.client->ReadWaitsBegun();
  auto closed = Start(p.client->Read(b));
  ASSERT_TRUE(Eventually([&] { return p.client->ReadWaitsBegun() > before; }));
  EXPECT_FALSE(p.client->Close());
  ASSERT_EQ(closed.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(closed.get().error().Is(ErrClosed()));
  EXPECT_TRUE(p.client->MoveTo(runtime::LaneContext(0)).Is(ErrClosed()));
}

// A socket moved between the lanes again and again while a reader and a
// writer on their own tasks keep it busy: every byte arrives, in order.
TEST(TcpConnStress, MovesBetweenLanesDuringTraffic) {
  auto p = RunSync(MakePair());
  const unsigned lanes = runtime::LaneCount();
  ASSERT_GE(lanes, 2u);
  constexpr size_t kTotal = 8 << 20;
  auto writer = Start([](std::shared_ptr<TcpConn> c) -> awaitable<bool> {
    std::vector<uint8_t> b(40000);
    for (size_t sent = 0; sent < kTotal;) {
      size_t n = std::min(b.size(), kTotal - sent);
      for (size_t i = 0; i < n; ++i) b[i] = uint8_t((sent + i) % 251);
      if (!(co_await c->Write(std::span<const uint8_t>(b.data(), n))).ok()) co_return false;
      sent += n;
    }
    co_return true;
  }(p.client));
  auto reader = Start([](std::shared_ptr<TcpConn> c) -> awaitable<bool> {
    std::vector<uint8_t> b(30000);
    for (size_t got = 0; got < kTotal;) {
      auto n = co_await c->Read(b);
      if (!n.ok()) co_return false;
      for (size_t i = 0; i < *n; ++i)
        if (b[i] != uint8_t((got + i) % 251)) co_return false;
      got += *n;
    }
    co_return true;
  }(p.server));
  std::thread mover([&] {
    for (unsigned i = 0; writer.wait_for(0s) != std::future_status::ready; ++i) {
      (void)p.client->MoveTo(runtime::LaneContext(i % lanes));
      (void)p.server->MoveTo(runtime::LaneContext((i + 1) % lanes));
      std::this_thread::yield();
    }
  });
  ASSERT_EQ(writer.wait_for(kWait), std::future_status::ready);
  mover.join();
  EXPECT_TRUE(writer.get());
  ASSERT_EQ(reader.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(reader.get());
}

TEST(TcpConn, ContextCancelsPendingRead) {
  auto p = RunSync(MakePair());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  std::vector<uint8_t> b(8);
  auto r = RunSync(WithContext(ctx, p.client->Read(b)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Timeout());
  // The socket is still usable.
  ASSERT_TRUE(RunSync(p.server->Write(Bytes("z"))).ok());
  EXPECT_EQ(ReadString(*p.client), "z");
}

std::shared_ptr<UdpConn> Bind() {
  auto c = UdpConn::Listen({IpAddr::V4(127, 0, 0, 1), 0});
  if (!c.ok()) throw std::runtime_error(c.error().Message());
  return *c;
}

TEST(UdpConn, RoundTripAndTruncation) {
  auto a = Bind(), b = Bind();
  ASSERT_EQ(RunSync(a->WriteTo(Bytes("ping"), b->LocalAddr())).value_or(0), 4u);
  uint8_t in[64];
  auto r = RunSync(b->ReadFrom(in));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(std::string(in, in + r->first), "ping");
  EXPECT_EQ(r->second->String(), a->LocalAddr()->String());
  EXPECT_EQ(r->second->Network(), "udp");

  std::string big(100, 'q');
  ASSERT_TRUE(RunSync(a->WriteTo(Bytes(big), b->LocalAddr())).ok());
  ASSERT_TRUE(RunSync(a->WriteTo(Bytes("next"), b->LocalAddr())).ok());
  uint8_t small[10];
  auto t = RunSync(b->ReadFrom(small));
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(ErrDatagramTruncated()));
  EXPECT_NE(t.error().Message().find("datagram truncated: 100 bytes into a 10-byte buffer"), std::string::npos);
  // The cut datagram is gone; the next one is whole.
  auto n = RunSync(b->ReadFrom(in));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(in, in + n->first), "next");

  // A name address cannot be sent to.
  auto bad = RunSync(a->WriteTo(Bytes("x"), std::make_shared<SocksAddr>(SocksAddr::FromHost("example.com", 53))));
  EXPECT_FALSE(bad.ok());
}

// The epoll registrations of the file with inode ino, over every epoll
// instance of the process (/proc/self/fdinfo lists each one's targets).
int EpollRegistrationsOf(ino_t ino) {
  const std::string key = fmt::format(" ino:{:x} ", ino);
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("tfd:", 0) == 0 && (line + " ").find(key) != std::string::npos) ++n;
  }
  return n;
}

// A socket moved to a lane is watched by that lane's reactor alone: the old
// context's registration went with the move. Left behind (the duplicate
// keeps the file open past the close), every datagram would wake the old
// context for whatever socket took over the registration's state.
TEST(UdpConn, MoveToLeavesNoRegistrationBehind) {
  auto a = Bind(), b = Bind();
  ASSERT_EQ(&b->Context(), &runtime::IoContext());
  auto moved = b->MoveTo(runtime::LaneContext(0));
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  struct stat st {};
  ASSERT_EQ(::fstat((*moved)->NativeHandle(), &st), 0);
  EXPECT_EQ(EpollRegistrationsOf(st.st_ino), 1);
  EXPECT_EQ(&(*moved)->Context(), &runtime::LaneContext(0));
  // The old one is closed; the moved one carries on.
  uint8_t in[16];
  EXPECT_TRUE(RunSync(b->ReadFrom(in)).error().Is(ErrClosed()));
  ASSERT_EQ(RunSync(a->WriteTo(Bytes("moved"), (*moved)->LocalAddr())).value_or(0), 5u);
  auto r = RunSync((*moved)->ReadFrom(in));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(std::string(in, in + r->first), "moved");
}

// Files of this process open on the inode (every descriptor in /proc/self/fd).
int OpenDescriptorsOf(ino_t ino) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_ino == ino) ++n;
  }
  return n;
}

// A quiet socket is out of the reactor (its datagrams wake nobody) and is
// read and written as before; the next wait puts it back, and so do an
// option and a move; a deadline still ends a read, and a close while quiet
// closes its descriptor.
TEST(UdpConn, QuietLeavesTheReactorUntilTheNextWait) {
  auto a = Bind(), b = Bind();
  struct stat st {};
  ASSERT_EQ(::fstat(b->NativeHandle(), &st), 0);
  ASSERT_EQ(EpollRegistrationsOf(st.st_ino), 1);
  auto raw = b->SyscallConn();
  ASSERT_TRUE(raw.ok());
  ASSERT_FALSE((*raw)->Quiet());
  EXPECT_EQ(EpollRegistrationsOf(st.st_ino), 0);
  // Arrived already: read without a wait, still quiet; writes go out.
  ASSERT_EQ(RunSync(a->WriteTo(Bytes("one"), b->LocalAddr())).value_or(0), 3u);
  auto queued = [&] {
    int q = 0;
    return ::ioctl(b->NativeHandle(), FIONREAD, &q) == 0 && q > 0;
  };
  ASSERT_TRUE(Eventually(queued));
  uint8_t in[16];
  auto one = RunSync(b->ReadFrom(in));
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(std::string(in, in + one->first), "one");
  EXPECT_EQ(EpollRegistrationsOf(st.st_ino), 0);
  ASSERT_EQ(RunSync(b->WriteTo(Bytes("back"), a->LocalAddr())).value_or(0), 4u);
  auto back = RunSync(a->ReadFrom(in));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::string(in, in + back->first), "back");

  // Nothing there: the read waits, back in the reactor, and is woken.
  const uint64_t waits = b->ReadWaitsBegun();
  auto pending = Start(b->WaitReadFrom());
  ASSERT_TRUE(Eventually([&] { return b->ReadWaitsBegun() > waits; }));
  EXPECT_EQ(EpollRegistrationsOf(st.st_ino), 1);
  ASSERT_EQ(RunSync(a->WriteTo(Bytes("two"), b->LocalAddr())).value_or(0), 3u);
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  auto two = pending.get();
  ASSERT_TRUE(two.ok()) << two.error().Message();
  EXPECT_EQ(std::string(two->data.begin(), two->data.end()), "two");
  if (two->release) two->release();

  // An option and a deadline while quiet.
  ASSERT_FALSE((*raw)->Quiet());
  EXPECT_FALSE(b->SetReadBuffer(1 << 20));
  EXPECT_EQ(EpollRegistrationsOf(st.st_ino), 1);
  ASSERT_FALSE((*raw)->Quiet());
  ASSERT_FALSE(b->SetReadDeadline(Clock::now() + 30ms));
  auto late = RunSync(b->WaitReadFrom());
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrTimeout())) << late.error().Message();
  ASSERT_FALSE(b->SetReadDeadline(TimePoint{}));

  // Moved while quiet: registered on the lane alone, and carries on.
  ASSERT_FALSE((*raw)->Quiet());
  auto moved = b->MoveTo(runtime::LaneContext(0));
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ(EpollRegistrationsOf(st.st_ino), 1);
  ASSERT_EQ(RunSync(a->WriteTo(Bytes("moved"), (*moved)->LocalAddr())).value_or(0), 5u);
  auto r = RunSync((*moved)->ReadFrom(in));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(std::string(in, in + r->first), "moved");

  // Closed while quiet: nothing of it stays open.
  auto movedRaw = (*moved)->SyscallConn();
  ASSERT_TRUE(movedRaw.ok());
  ASSERT_FALSE((*movedRaw)->Quiet());
  EXPECT_FALSE((*moved)->Close());
  EXPECT_EQ(OpenDescriptorsOf(st.st_ino), 0);
  EXPECT_TRUE(RunSync((*moved)->ReadFrom(in)).error().Is(ErrClosed()));
}

// A reader that goes quiet before every read, beside writes on the same
// socket from another thread and datagrams arriving from a third, then a
// close from a fourth: every datagram read is whole (a slow reader may
// see the kernel drop some), the close ends the read, and nothing of the
// socket stays open.
TEST(UdpConnStress, QuietReaderBesideWritesAndAClose) {
  auto a = Bind(), b = Bind();
  struct stat st {};
  ASSERT_EQ(::fstat(b->NativeHandle(), &st), 0);
  auto raw = b->SyscallConn();
  ASSERT_TRUE(raw.ok());
  constexpr int kDatagrams = 2000;
  auto reader = Start([](std::shared_ptr<UdpConn> c, std::shared_ptr<RawConn> r) -> awaitable<int> {
    uint8_t in[64];
    int whole = 0;
    for (;;) {
      (void)r->Quiet();
      auto got = co_await c->ReadFrom(in);
      if (!got.ok()) co_return got.error().Is(ErrClosed()) ? whole : -1;
      if (got->first != 5 || std::string(in, in + 5) != "hello") co_return -1;
      ++whole;
    }
  }(b, *raw));
  std::thread sender([&] {
    for (int i = 0; i < kDatagrams; ++i) {
      (void)RunSync(a->WriteTo(Bytes("hello"), b->LocalAddr()));
      if (i % 64 == 0) std::this_thread::sleep_for(100us);
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < kDatagrams / 4; ++i) (void)RunSync(b->WriteTo(Bytes("back"), a->LocalAddr()));
  });
  sender.join();
  writer.join();
  // What arrived is read before the close.
  ASSERT_TRUE(Eventually([&] {
    int q = 0;
    return ::ioctl(b->NativeHandle(), FIONREAD, &q) == 0 && q == 0;
  }));
  std::thread([b] { (void)b->Close(); }).join();
  ASSERT_EQ(reader.wait_for(kWait), std::future_status::ready);
  const int whole = reader.get();
  EXPECT_GT(whole, 0);
  EXPECT_LE(whole, kDatagrams);
  EXPECT_EQ(OpenDescriptorsOf(st.st_ino), 0);
}

TEST(UdpConn, WriteBatchKeepsEveryDatagramWhole) {
  auto a = Bind(), b = Bind();
  // Runs of equal sizes (segmented sends), a shorter tail, then one alone.
  std::vector<size_t> lens = {1200, 1200, 1200, 700, 1200, 1200, 90, 1300};
  for (int i = 0; i < 70; ++i) lens.push_back(1000);
  std::vector<uint8_t> data;
  for (size_t i = 0; i < lens.size(); ++i) data.insert(data.end(), lens[i], uint8_t(i));
  auto n = RunSync(a->WriteBatch(data.data(), lens, b->LocalAddr()));
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, data.size());
  std::vector<uint8_t> in(4096);
  for (size_t i = 0; i < lens.size(); ++i) {
    auto r = RunSync(b->ReadFrom(in));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->first, lens[i]) << i;
    EXPECT_EQ(in[0], uint8_t(i));
    EXPECT_EQ(in[r->first - 1], uint8_t(i));
  }
}

// What has arrived comes in one batch, in order with its sender; a
// datagram larger than its slot is passed over, the ones after it moved up.
TEST(UdpConn, ReadBatchTakesWhatArrivedAndSkipsWhatDoesNotFit) {
  auto a = Bind(), b = Bind();
  const std::vector<size_t> sizes = {100, 300, 5000, 200};
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> d(sizes[i], uint8_t(i + 1));
    ASSERT_TRUE(RunSync(a->WriteTo(d, b->LocalAddr())).ok());
  }
  std::vector<uint8_t> room(8 * 1024);
  DatagramSlot slots[8];
  for (size_t i = 0; i < 8; ++i) slots[i].buf = {room.data() + i * 1024, 1024};
  auto n = RunSync(b->ReadBatch(slots));
  ASSERT_TRUE(n.ok()) << n.error().Message();
  ASSERT_EQ(*n, 3u);
  const size_t want[3][2] = {{100, 1}, {300, 2}, {200, 4}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(slots[i].n, want[i][0]) << i;
    EXPECT_EQ(slots[i].buf[0], want[i][1]) << i;
    EXPECT_EQ(slots[i].buf[slots[i].n - 1], want[i][1]) << i;
    EXPECT_EQ(slots[i].from, *a->LocalAddr()->GetAddrPort()) << i;
  }
}

// With GRO on, a segmented send (a run of one size, the last shorter) comes
// as one slot that says where its datagrams part; a lone datagram after it
// as itself. Moving the socket keeps the option and its reading.
TEST(UdpConn, GroReadsASegmentedSendAsOneSlot) {
  auto a = Bind(), b = Bind();
  if (Error e = b->SetGro(true)) GTEST_SKIP() << "no UDP_GRO here: " << e.Message();
  ASSERT_TRUE(b->Gro());
  auto moved = b->MoveTo(runtime::IoContext());
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  b = *moved;
  ASSERT_TRUE(b->Gro());
  const std::vector<size_t> lens = {1200, 1200, 1200, 1200, 700};
  std::vector<uint8_t> data;
  for (size_t i = 0; i < lens.size(); ++i) data.insert(data.end(), lens[i], uint8_t(i + 1));
  ASSERT_TRUE(RunSync(a->WriteBatch(data.data(), lens, b->LocalAddr())).ok());
  std::vector<uint8_t> lone(300, 9);
  ASSERT_TRUE(RunSync(a->WriteTo(lone, b->LocalAddr())).ok());

  std::vector<std::pair<size_t, uint8_t>> got;  // each datagram's size and fill
  bool coalesced = false;
  std::vector<uint8_t> room(4 * 65536);
  DatagramSlot slots[4];
  while (got.size() < lens.size() + 1) {
    for (size_t i = 0; i < 4; ++i) slots[i].buf = {room.data() + i * 65536, 65536};
    auto n = RunSync(b->ReadBatch(slots));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    for (size_t i = 0; i < *n; ++i) {
      EXPECT_EQ(slots[i].from, *a->LocalAddr()->GetAddrPort());
      coalesced = coalesced || slots[i].segment > 0;
      const size_t seg = slots[i].segment ? slots[i].segment : slots[i].n;
      for (size_t at = 0; at < slots[i].n; at += seg) {
        const size_t len = std::min(seg, slots[i].n - at);
        const uint8_t fill = slots[i].buf[at];
        for (size_t k = 0; k < len; ++k) ASSERT_EQ(slots[i].buf[at + k], fill) << got.size();
        got.emplace_back(len, fill);
      }
    }
  }
  ASSERT_EQ(got.size(), lens.size() + 1);
  EXPECT_TRUE(coalesced);
  for (size_t i = 0; i < lens.size(); ++i) {
    EXPECT_EQ(got[i].first, lens[i]) << i;
    EXPECT_EQ(got[i].second, uint8_t(i + 1)) << i;
  }
  EXPECT_EQ(got.back(), (std::pair<size_t, uint8_t>(300, 9)));
}

TEST(UdpConn, WaitReadFromLendsPooledBlock) {
  auto a = Bind(), b = Bind();
  std::string msg(1000, 'm');
  ASSERT_TRUE(RunSync(a->WriteTo(Bytes(msg), b->LocalAddr())).ok());
  auto r = RunSync(b->WaitReadFrom());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->data.size(), 1000u);
  EXPECT_EQ(std::string(r->data.begin(), r->data.end()), msg);
  ASSERT_TRUE(r->release);
  EXPECT_EQ(r->from->String(), a->LocalAddr()->String());
  const uint8_t* lent = r->data.data();
  r->release();
  r->release = nullptr;
  // Released on this thread, the block is the next one this thread gets.
  auto again = buf::Get(static_cast<std::ptrdiff_t>(buf::kPacketSize));
  EXPECT_EQ(again.data, lent);
  (void)buf::Put(again);
}

TEST(UdpConn, LargeDatagramGrowsTheBlock) {
  auto a = Bind(), b = Bind();
  ASSERT_FALSE(b->SetReadBuffer(1 << 20));
  std::string msg(40000, '\0');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(RunSync(a->WriteTo(Bytes(msg), b->LocalAddr())).ok());
  auto r = RunSync(b->WaitReadFrom());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->data.size(), msg.size());
  EXPECT_EQ(std::memcmp(r->data.data(), msg.data(), msg.size()), 0);
  r->release();
}

TEST(UdpConn, EmptyDatagramAndDeadline) {
  auto a = Bind(), b = Bind();
  ASSERT_TRUE(RunSync(a->WriteTo({}, b->LocalAddr())).ok());
  auto r = RunSync(b->WaitReadFrom());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->data.empty());
  EXPECT_FALSE(r->release);
  ASSERT_TRUE(r->from);
  EXPECT_EQ(r->from->String(), a->LocalAddr()->String());

  ASSERT_TRUE(RunSync(a->WriteTo({}, b->LocalAddr())).ok());
  uint8_t in[4];
  auto z = RunSync(b->ReadFrom(in));
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->first, 0u);

  ASSERT_FALSE(b->SetReadDeadline(Clock::now() + 30ms));
  auto t = RunSync(b->WaitReadFrom());
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(ErrTimeout()));

  // Close from another thread ends a pending pooled read.
  ASSERT_FALSE(b->SetReadDeadline(TimePoint{}));
  const uint64_t waits = b->ReadWaitsBegun();
  auto pending = Start(b->WaitReadFrom());
  ASSERT_TRUE(Eventually([&] { return b->ReadWaitsBegun() > waits; }));
  std::thread([b] { b->Close(); }).join();
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(pending.get().error().Is(ErrClosed()));
  EXPECT_FALSE(b->SyscallConn().ok());
}

TEST(AddrConvert, ZonesAndFamilies) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(53);
  in6.sin6_addr.s6_addr[15] = 1;
  auto a = FromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->addr.Zone(), "");
  EXPECT_EQ(a->port, 53);
  in6.sin6_scope_id = 12;
  a = FromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->addr.Zone(), "12");

  sockaddr_storage ss;
  AddrPort v4{IpAddr::V4(10, 0, 0, 1), 80};
  ASSERT_EQ(ToSockaddr(v4, true, ss), sizeof(sockaddr_in6));  // mapped for an IPv6 socket
  auto back = FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in6));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->addr.Unmap(), v4.addr);
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  EXPECT_EQ(ToSockaddr({IpAddr::V6(v6), 1}, false, ss), 0u);  // IPv6 from an IPv4 socket
  EXPECT_FALSE(FromSockaddr(nullptr, 0));

  auto ep = ToUdpEndpoint({IpAddr::V4(127, 0, 0, 1), 9});
  EXPECT_EQ(FromEndpoint(ep).String(), "127.0.0.1:9");
}

}  // namespace
}  // namespace krav::net::socket
