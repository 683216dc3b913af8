/*
 * Checks how datagram connections are wrapped: which wrapper the factories pick, which wrappers
 * let a caller bypass them, how reads hand out and release their data, and how writes are kept
 * apart. In-memory fakes stand in for most connections, each adding one interface to the one
 * before it (plain datagrams, then buffer packets, then a read waiter), and that added interface
 * decides which wrapper comes out. Reads take packets that the test queued beforehand, and all
 * fake writes pass through one counter that shows whether two were ever under way together. A real
 * loopback UDP socket covers the socket case.
 */
#include "common/async.hpp"
#include "common/buf/buffer.hpp"
#include "net/packet/packet.hpp"
#include "net/socket/udp_conn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <string>

namespace krav::net::packet {
namespace {

using namespace std::chrono_literals;

struct Datagram {
  std::string data;
  AddrPtr from;
};

// A datagram connection over a queue; writes sleep a little so that
// overlapping writers would show.
class FakeDatagram : public DatagramConn {
 public:
  // Served in order by ReadFrom. It has no lock, so fill it before reading and read from one task
  // at a time.
  std::deque<Datagram> queue;
  // active counts the writes under way now, max_active the most seen at once, writes the finished
  // ones.
  std::atomic<int> active{0}, max_active{0}, writes{0};
  bool closed = false;

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    // Gives the tests a known error to follow through the wrappers.
    if (queue.empty()) co_return ErrEof();
    auto d = std::move(queue.front());
    queue.pop_front();
    // As with a real datagram socket, what does not fit into b is lost, because the datagram has
    // already left the queue.
    size_t n = std::min(d.data.size(), b.size());
    std::memcpy(b.data(), d.data.data(), n);
    co_return std::pair<size_t, AddrPtr>(n, d.from);
  }
  // Payload and destination are ignored, so callers may pass a null address.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr) override {
    co_await Overlap();
    co_return b.size();
  }
  Error Close() override {
    closed = true;
    return Error();
  }
  awaitable<void> Overlap() {
    int now = ++active;
    int seen = max_active.load();
    // Raises max_active to now without a lock. A failed exchange reloads seen, so the loop ends
    // once now is stored or another writer has stored at least as much: with now 2 and seen 1 it
    // stores 2, but if 3 got there first, seen becomes 3 and it stops.
    while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
    }
    // The pause gives other writers time to enter. If writes are serialised, active is back at 0
    // before the next one starts and max_active stays 1.
    co_await Sleep(2ms);
    --active;
    ++writes;
  }
};

class FakeWaiter : public PacketReadWaiter {
 public:
  // Borrowed from the connection that made this waiter: CreateReadWaiter must set it before the
  // first read, and the connection must outlive the reads.
  std::deque<std::pair<std::string, SocksAddr>>* queue = nullptr;
  int inits = 0;
  void InitializeReadWaiter(ReadWaitOptions) override { ++inits; }
  awaitable<Result<std::pair<buf::Buffer, SocksAddr>>> WaitReadPacket() override {
    // The pair is copied out before pop_front destroys the original. An empty queue is not
    // handled, so read no more packets than were queued.
    auto [data, src] = queue->front();
    queue->pop_front();
    auto b = buf::Buffer::NewPacket();
    // Extend grows the buffer by the packet's size and gives the new space to write into.
    std::memcpy(b.Extend(data.size()).data(), data.data(), data.size());
    co_return std::pair<buf::Buffer, SocksAddr>(std::move(b), src);
  }
};

class FakeBufferConn : public FakeDatagram, public BufferPacketConn {
 public:
  // Separate from the inherited queue: ReadPacket takes from here, ReadFrom from there.
  std::deque<std::pair<std::string, SocksAddr>> packets;
  awaitable<Result<SocksAddr>> ReadPacket(buf::Buffer& b) override {
    auto [data, src] = packets.front();
    packets.pop_front();
    std::memcpy(b.Extend(data.size()).data(), data.data(), data.size());
    co_return src;
  }
  awaitable<Status> WritePacket(buf::Buffer&& b, SocksAddr) override {
    // A coroutine frame keeps only the reference b, so the buffer is moved into the frame to be
    // owned during the sleep and freed at the end.
    buf::Buffer owned = std::move(b);
    // Uses the same counters as WriteTo, so an overlap between the two kinds of write shows as
    // well.
    co_await Overlap();
    co_return Status();
  }
};

class FakeWaitingConn : public FakeBufferConn, public PacketReadWaitCreator {
 public:
  std::shared_ptr<FakeWaiter> waiter = std::make_shared<FakeWaiter>();
  std::shared_ptr<PacketReadWaiter> CreateReadWaiter() override {
    // The same waiter is returned each time, so its inits add up over all reads.
    waiter->queue = &packets;
    return waiter;
  }
};

AddrPtr Udp(uint8_t last, uint16_t port) { return std::make_shared<UdpAddr>(IpAddr::V4(10, 0, 0, last), port); }

// False both when the interface is missing and when it answers no; Writes below keeps these two
// apart.
template <class T>
bool Reads(const T& c) {
  auto* r = dynamic_cast<const PacketReaderReplaceable*>(&c);
  return r && r->ReaderReplaceable();
}
// 1 true, 0 false, -1 not offered.
template <class T>
int Writes(const T& c) {
  auto* w = dynamic_cast<const PacketWriterReplaceable*>(&c);
  return w ? (w->WriterReplaceable() ? 1 : 0) : -1;
}

TEST(Packet, ConstructorsPickTheirCase) {
  auto udp = socket::UdpConn::Listen({IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(udp.ok());
  auto e = NewEnhancePacketConn(*udp);
  ASSERT_TRUE(std::dynamic_pointer_cast<enhanceUDPConn>(e));
  EXPECT_EQ(e->Upstream(), *udp);
  EXPECT_EQ(std::dynamic_pointer_cast<enhanceUDPConn>(e)->UDPConn(), *udp);
  EXPECT_EQ(NewEnhancePacketConn(e), e);  // already enhanced: unchanged
  EXPECT_EQ(e->LocalAddr()->String(), (*udp)->LocalAddr()->String());
  static const uint8_t self[4] = {'s', 'e', 'l', 'f'};
  // The socket sends to its own address, so one socket serves as both ends.
  ASSERT_TRUE(RunSync(e->WriteTo(self, e->LocalAddr())).ok());
  auto got = RunSync(e->WaitReadFrom());  // the zero-copy read
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "self");
  EXPECT_EQ(got->from->String(), e->LocalAddr()->String());
  // Called after the last use of data, which lives in a buffer that goes back here.
  got->release();

  auto fake = std::make_shared<FakeDatagram>();
  auto g = NewEnhancePacketConn(fake);
  ASSERT_TRUE(std::dynamic_pointer_cast<enhancePacketConn>(g));
  EXPECT_EQ(g->Upstream(), fake);

  auto bc = std::make_shared<FakeBufferConn>();
  auto eb = std::dynamic_pointer_cast<enhanceBufferPacketConn>(NewEnhancePacketConn(bc));
  ASSERT_TRUE(eb);
  // Offering buffer packets alone is not enough; a read waiter is used only if the connection can
  // create one.
  EXPECT_FALSE(eb->HasReadWaiter());
  auto wc = std::make_shared<FakeWaitingConn>();
  auto ew = std::dynamic_pointer_cast<enhanceBufferPacketConn>(NewEnhancePacketConn(wc));
  ASSERT_TRUE(ew && ew->HasReadWaiter());
  EXPECT_EQ(NewEnhancePacketConn(nullptr), nullptr);
}

TEST(Packet, BypassAnswers) {
  auto ref = std::make_shared<int>(1);
  auto udp = socket::UdpConn::Listen({IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(udp.ok());
  auto fake = std::make_shared<FakeDatagram>();
  auto bc = std::make_shared<FakeBufferConn>();

  auto generic = NewEnhancePacketConn(fake);
  auto on_udp = NewEnhancePacketConn(*udp);
  auto on_buffer = NewEnhancePacketConn(bc);
  auto r = NewRefPacketConn(fake, ref);
  auto rb = NewRefPacketConn(bc, ref);
  auto ts = NewThreadSafePacketConn(fake);
  auto tsb = NewThreadSafePacketConn(bc);
  // The second half matters: it tells the plain form from the buffer form, which must appear only
  // over a connection that has buffer packets.
  ASSERT_TRUE(std::dynamic_pointer_cast<refPacketConn>(r) && !std::dynamic_pointer_cast<refBufferPacketConn>(r));
  ASSERT_TRUE(std::dynamic_pointer_cast<refBufferPacketConn>(rb));
  ASSERT_TRUE(std::dynamic_pointer_cast<threadSafePacketConn>(ts) &&
              !std::dynamic_pointer_cast<threadSafeBufferPacketConn>(ts));
  ASSERT_TRUE(std::dynamic_pointer_cast<threadSafeBufferPacketConn>(tsb));

  for (auto* c : {generic.get(), on_udp.get(), on_buffer.get(), r.get(), rb.get(), ts.get(), tsb.get()})
    EXPECT_TRUE(Reads(*c));
  for (auto* c : {generic.get(), on_udp.get(), on_buffer.get(), r.get(), rb.get()}) EXPECT_EQ(Writes(*c), 1);
  // The thread-safe wrappers do not offer the writer bypass at all: a caller writing straight to
  // the inner connection would skip their mutual exclusion. Reads may still go around them.
  EXPECT_EQ(Writes(*ts), -1);
  EXPECT_EQ(Writes(*tsb), -1);

  // The four wrappers give their inner EnhancePacketConn.
  EXPECT_TRUE(std::dynamic_pointer_cast<enhancePacketConn>(r->Upstream()));
  EXPECT_TRUE(std::dynamic_pointer_cast<enhanceBufferPacketConn>(rb->Upstream()));
  EXPECT_TRUE(std::dynamic_pointer_cast<enhancePacketConn>(ts->Upstream()));
  EXPECT_TRUE(std::dynamic_pointer_cast<enhanceBufferPacketConn>(tsb->Upstream()));
  // The buffer forms keep ReadPacket and WritePacket.
  EXPECT_TRUE(std::dynamic_pointer_cast<BufferPacketConn>(rb));
  EXPECT_TRUE(std::dynamic_pointer_cast<BufferPacketConn>(tsb));
  EXPECT_TRUE(std::dynamic_pointer_cast<BufferPacketConn>(on_buffer));
}

TEST(Packet, GenericPooledRead) {
  auto fake = std::make_shared<FakeDatagram>();
  fake->queue.push_back({"abc", Udp(1, 53)});
  fake->queue.push_back({"", Udp(2, 54)});
  auto c = NewEnhancePacketConn(fake);
  auto r = RunSync(c->WaitReadFrom());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(r->data.begin(), r->data.end()), "abc");
  ASSERT_TRUE(r->release);
  EXPECT_EQ(r->from->String(), "10.0.0.1:53");
  r->release();
  auto empty = RunSync(c->WaitReadFrom());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->data.empty());
  // An empty payload leaves nothing to give back, so callers must test release before calling it.
  // The sender's address is still reported.
  EXPECT_FALSE(empty->release);
  EXPECT_EQ(empty->from->String(), "10.0.0.2:54");
  EXPECT_TRUE(RunSync(c->WaitReadFrom()).error().Is(ErrEof()));  // errors pass unchanged
}

TEST(Packet, BufferRead) {
  auto bc = std::make_shared<FakeBufferConn>();
  bc->packets.push_back({"name", SocksAddr::FromHost("example.com", 443)});
  bc->packets.push_back({"ip", SocksAddr(IpAddr::V4(1, 2, 3, 4), 53)});
  bc->packets.push_back({"", SocksAddr(IpAddr::V4(1, 2, 3, 5), 53)});
  bc->packets.push_back({"odd", SocksAddr::FromHost("not a name", 7)});
  auto c = NewEnhancePacketConn(bc);

  auto r = RunSync(c->WaitReadFrom());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(r->data.begin(), r->data.end()), "name");
  // A domain name has no IP address to put into a UdpAddr, so the source stays a SocksAddr; the IP
  // source below does become a UdpAddr.
  ASSERT_TRUE(std::dynamic_pointer_cast<const SocksAddr>(r->from));
  EXPECT_EQ(r->from->String(), "example.com:443");
  r->release();
  r->release();  // harmless: the buffer went back once

  auto ip = RunSync(c->WaitReadFrom());
  ASSERT_TRUE(ip.ok());
  ASSERT_TRUE(std::dynamic_pointer_cast<const UdpAddr>(ip->from));
  EXPECT_EQ(ip->from->String(), "1.2.3.4:53");

  auto empty = RunSync(c->WaitReadFrom());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->data.empty());
  EXPECT_FALSE(empty->release);

  auto odd = RunSync(c->WaitReadFrom());
  ASSERT_TRUE(odd.ok());
  // A host that is not a valid domain name does not stay a SocksAddr; only the resulting type is
  // checked here.
  EXPECT_TRUE(std::dynamic_pointer_cast<const UdpAddr>(odd->from));

  auto wc = std::make_shared<FakeWaitingConn>();
  wc->packets.push_back({"w1", SocksAddr(IpAddr::V4(1, 1, 1, 1), 1)});
  wc->packets.push_back({"w2", SocksAddr(IpAddr::V4(1, 1, 1, 1), 1)});
  auto w = NewEnhancePacketConn(wc);
  auto w1 = RunSync(w->WaitReadFrom());
  auto w2 = RunSync(w->WaitReadFrom());
  ASSERT_TRUE(w1.ok() && w2.ok());
  // w1 is still unreleased here, so the second read must not depend on the first buffer having
  // come back.
  EXPECT_EQ(std::string(w2->data.begin(), w2->data.end()), "w2");
  EXPECT_EQ(wc->waiter->inits, 2);  // initialised on every read
  // Dropping the records unreleased gives the buffers back too.
}

TEST(Packet, RefKeepsReferenceAndCloseClosesInner) {
  auto fake = std::make_shared<FakeDatagram>();
  auto ref = std::make_shared<std::string>("client");
  std::weak_ptr<std::string> watch = ref;
  // Moving ref in leaves the wrapper with the only strong reference, so watch shows exactly how
  // long the wrapper holds it.
  auto c = NewRefPacketConn(fake, std::move(ref));
  EXPECT_FALSE(watch.expired());
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(fake->closed);
  EXPECT_FALSE(watch.expired());  // ref is not closed nor dropped
  c.reset();
  EXPECT_TRUE(watch.expired());
}

// left and done are shared pointers, so a writer still running after the test has given up on the
// wait touches live objects.
awaitable<void> WriteOnce(EnhancePacketConnPtr c, bool packet, std::shared_ptr<std::atomic<int>> left,
                          std::shared_ptr<std::promise<void>> done) {
  // Static, so the span handed to WriteTo stays valid while the write is suspended.
  static const uint8_t payload[3] = {1, 2, 3};
  if (packet) {
    auto b = buf::Buffer::NewPacket();
    b.Extend(3);
    (void)co_await std::dynamic_pointer_cast<BufferPacketConn>(c)->WritePacket(std::move(b), SocksAddr());
  } else {
    (void)co_await c->WriteTo(payload, nullptr);
  }
  // The decrement is atomic, so exactly one writer sees 0 and the promise is set once.
  if (--*left == 0) done->set_value();
}

TEST(Packet, ThreadSafeWritesDoNotOverlap) {
  auto bc = std::make_shared<FakeBufferConn>();
  auto c = NewThreadSafePacketConn(bc);
  constexpr int kWriters = 16;
  auto left = std::make_shared<std::atomic<int>>(kWriters);
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  // Even numbers use WriteTo and odd ones WritePacket, 8 of each, so both kinds compete for the
  // same connection.
  for (int i = 0; i < kWriters; ++i) Spawn(WriteOnce(c, i % 2 == 1, left, done), "writer");
  // In single file, 16 writes of 2 ms need at least 32 ms; 10 seconds is only the bound for a
  // stuck writer.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(bc->writes.load(), kWriters);
  EXPECT_EQ(bc->max_active.load(), 1);  // WriteTo and WritePacket exclude each other
}

TEST(Packet, DomainNames) {
  EXPECT_TRUE(IsDomainName("example.com"));
  // Hyphens and underscores inside a label and one closing dot are accepted.
  EXPECT_TRUE(IsDomainName("a-b_c.example."));
  // Digits and dots alone make an IP address, not a name.
  EXPECT_FALSE(IsDomainName("1.2.3.4"));
  EXPECT_FALSE(IsDomainName("-a.com"));
  EXPECT_FALSE(IsDomainName("a..com"));
  EXPECT_FALSE(IsDomainName("not a name"));
  // DNS allows 63 characters in a label, so 64 is the first length that has to fail.
  const std::string long_label = std::string(64, 'a').append(".com");
  EXPECT_FALSE(IsDomainName(long_label));
  EXPECT_FALSE(IsDomainName(""));
}

}  // namespace
}  // namespace krav::net::packet
