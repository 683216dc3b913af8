// The UDP flows' queues: bursts taken in up to a flow's bound, the newest
// datagram of the overflowing flow dropped, a quiet flow's own share kept
// from a flood, the shared budget given back by reads and by the end.
#include "listener/tun/flow_queue.hpp"
#include "listener/tests/tun_addr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace krav::listener::tun {
namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t tag) { return std::vector<uint8_t>(n, tag); }

TEST(TunFlowQueue, FullQueueDropsItsNewestInOrder) {
  auto budget = std::make_shared<FlowQueue::Budget>(1 << 20);
  FlowQueue q(budget, {.datagrams = 3, .bytes = 1 << 20, .own = 0});
  const AddrPort to = AP("10.0.0.2", 53);
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(q.Push(Bytes(10, i), to), i < 3) << int(i);
  EXPECT_EQ(q.Dropped(), 2u);
  for (uint8_t i = 0; i < 3; ++i) {
    auto d = q.Pop();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload, Bytes(10, i));  // the first ones, in order
    EXPECT_EQ(d->destination, to);
  }
  EXPECT_FALSE(q.Pop());
  EXPECT_EQ(budget->used.load(), 0u);
  // Room again once read.
  EXPECT_TRUE(q.Push(Bytes(10, 9), to));
}

TEST(TunFlowQueue, AFloodNeverTakesAQuietFlowsShare) {
  auto budget = std::make_shared<FlowQueue::Budget>(10000);
  const FlowQueue::Limits limits{.datagrams = 1000, .bytes = 1 << 20, .own = 3000};
  FlowQueue flood(budget, limits), quiet(budget, limits);
  const AddrPort to = AP("10.0.0.2", 443);
  size_t taken = 0;
  while (flood.Push(Bytes(1000, 1), to)) ++taken;
  // Its own share and the whole budget, then its newest are dropped.
  EXPECT_EQ(taken, 13u);
  EXPECT_EQ(budget->used.load(), 10000u);
  EXPECT_FALSE(flood.Push(Bytes(1000, 1), to));
  EXPECT_EQ(flood.Dropped(), 2u);
  // The quiet flow still has its own share, and only that.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(quiet.Push(Bytes(1000, 2), to)) << i;
  EXPECT_FALSE(quiet.Push(Bytes(1000, 2), to));
  EXPECT_EQ(quiet.Size(), 3u);
  // Reads and the end of a flow give the budget back.
  ASSERT_TRUE(flood.Pop());
  EXPECT_EQ(budget->used.load(), 9000u);
  EXPECT_TRUE(quiet.Push(Bytes(1000, 2), to));
  flood.Close();
  EXPECT_EQ(budget->used.load(), 1000u);
  EXPECT_FALSE(flood.Push(Bytes(1, 1), to));
  quiet.Close();
  EXPECT_EQ(budget->used.load(), 0u);
}

TEST(TunFlowQueue, BytesBoundAFlowToo) {
  auto budget = std::make_shared<FlowQueue::Budget>(1 << 30);
  FlowQueue q(budget, {.datagrams = 4096, .bytes = 64000, .own = 0});
  const AddrPort to = AP("fd00::2", 53);
  EXPECT_TRUE(q.Push(Bytes(60000, 1), to));
  EXPECT_FALSE(q.Push(Bytes(5000, 2), to));
  EXPECT_TRUE(q.Push(Bytes(4000, 3), to));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(budget->used.load(), 64000u);
}

// Flows filled by the stack's reader while their readers empty them on
// other threads: every datagram is read or counted dropped, and the shared
// budget comes back to nothing.
TEST(TunFlowQueueStress, ReadersAndTheStackAtOnce) {
  auto budget = std::make_shared<FlowQueue::Budget>(200000);
  const FlowQueue::Limits limits{.datagrams = 64, .bytes = 1 << 20, .own = 8000};
  constexpr int kFlows = 4, kEach = 20000;
  std::vector<std::unique_ptr<FlowQueue>> flows;
  for (int i = 0; i < kFlows; ++i) flows.push_back(std::make_unique<FlowQueue>(budget, limits));
  std::atomic<bool> done{false};
  std::atomic<uint64_t> read{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kFlows; ++i)
    readers.emplace_back([&, i] {
      for (;;) {
        const bool last = done.load();
        while (flows[i]->Pop()) read.fetch_add(1);
        if (last) return;
        std::this_thread::yield();
      }
    });
  uint64_t taken = 0;
  const AddrPort to = AP("10.0.0.2", 53);
  for (int n = 0; n < kEach; ++n)
    for (auto& f : flows) taken += f->Push(Bytes(100 + static_cast<size_t>(n % 900), 1), to);
  done.store(true);
  for (auto& t : readers) t.join();
  uint64_t dropped = 0;
  for (auto& f : flows) dropped += f->Dropped();
  EXPECT_EQ(taken, read.load());
  EXPECT_EQ(taken + dropped, uint64_t{kFlows} * kEach);
  EXPECT_EQ(budget->used.load(), 0u);
}

}  // namespace
}  // namespace krav::listener::tun
