// The UDP flow table: lookups without a lock beside writers that make,
// evict and expire flows; the bound held, the flow idle longest evicted,
// ended flows replaced. The Stress suite runs under ThreadSanitizer too.
#include "listener/tun/flow_table.hpp"
#include "listener/tests/tun_addr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace krav::listener::tun {
namespace {

using Clock = TcpNat::Clock;

// A flow as the table sees one: its ends, last activity and whether ended.
class TableFlow {
 public:
  TableFlow(TcpNat::Flow ends, Clock::time_point now) : ends_(ends), active_(now.time_since_epoch().count()) {}
  const TcpNat::Flow& Ends() const { return ends_; }
  bool Closed() const { return closed_.load(); }
  Error Close() {
    closed_.store(true);
    return {};
  }
  void Touch(Clock::time_point now) { active_.store(now.time_since_epoch().count()); }
  bool IdleSince(Clock::time_point limit) const { return active_.load() < limit.time_since_epoch().count(); }
  bool ActiveBefore(const TableFlow& o) const { return active_.load() < o.active_.load(); }

 private:
  const TcpNat::Flow ends_;
  std::atomic<Clock::rep> active_;
  std::atomic<bool> closed_{false};
};

using Table = FlowTable<TableFlow>;

TcpNat::Flow KeyOf(int i) {
  return {AP("10.0.0.2", static_cast<uint16_t>(1000 + i)), AP("1.1.1.1", 53)};
}

std::shared_ptr<TableFlow> Make(Table& t, const TcpNat::Flow& key, Clock::time_point now, size_t max, bool& made) {
  return t.FindOrMake(key, now, max, [&] { return std::make_shared<TableFlow>(key, now); }, made);
}

TEST(TunFlowTable, FindsMakesAndReplacesEndedFlows) {
  Table t;
  const auto now = Clock::now();
  EXPECT_EQ(t.Find(KeyOf(1), now), nullptr);
  bool made = false;
  auto a = Make(t, KeyOf(1), now, 16, made);
  EXPECT_TRUE(made);
  auto again = Make(t, KeyOf(1), now, 16, made);
  EXPECT_FALSE(made);
  EXPECT_EQ(again, a);
  EXPECT_EQ(t.Find(KeyOf(1), now), a);
  EXPECT_EQ(t.Peek(KeyOf(1)), a);
  // An ended flow is not found; the next datagram makes a new one.
  (void)a->Close();
  EXPECT_EQ(t.Find(KeyOf(1), now), nullptr);
  auto b = Make(t, KeyOf(1), now, 16, made);
  EXPECT_TRUE(made);
  EXPECT_NE(b, a);
  EXPECT_EQ(t.Live(), 1u);
}

TEST(TunFlowTable, FullTableEndsTheFlowIdleLongest) {
  Table t;
  const auto start = Clock::now();
  bool made = false;
  std::vector<std::shared_ptr<TableFlow>> flows;
  for (int i = 0; i < 4; ++i) flows.push_back(Make(t, KeyOf(i), start + std::chrono::seconds(i), 4, made));
  // Flow 0 was used last: flow 1 is now the one idle longest.
  ASSERT_EQ(t.Find(KeyOf(0), start + std::chrono::seconds(10)), flows[0]);
  auto fresh = Make(t, KeyOf(9), start + std::chrono::seconds(11), 4, made);
  EXPECT_TRUE(made);
  EXPECT_TRUE(flows[1]->Closed());
  for (int i : {0, 2, 3}) EXPECT_FALSE(flows[static_cast<size_t>(i)]->Closed()) << i;
  EXPECT_EQ(t.Find(KeyOf(1), start + std::chrono::seconds(11)), nullptr);
  EXPECT_EQ(t.Live(), 4u);
}

TEST(TunFlowTable, SweepEndsIdleAndEndedFlowsOnly) {
  Table t;
  const auto start = Clock::now();
  bool made = false;
  auto idle = Make(t, KeyOf(1), start, 16, made);
  auto busy = Make(t, KeyOf(2), start + std::chrono::seconds(5), 16, made);
  auto ended = Make(t, KeyOf(3), start + std::chrono::seconds(5), 16, made);
  (void)ended->Close();
  t.Sweep(start + std::chrono::seconds(1));
  EXPECT_TRUE(idle->Closed());
  EXPECT_FALSE(busy->Closed());
  EXPECT_EQ(t.Peek(KeyOf(1)), nullptr);
  EXPECT_EQ(t.Peek(KeyOf(2)), busy);
  EXPECT_EQ(t.Live(), 1u);
  t.CloseAll();
  EXPECT_TRUE(busy->Closed());
  EXPECT_EQ(t.Live(), 0u);
}

// Readers look flows up without a lock while writers make new ones into a
// full table (evicting), flows end and the sweeper expires them. A flow
// found is always the one of its key; the bound is never exceeded.
TEST(TunFlowTableStress, ConcurrentLookupsInsertsAndExpiry) {
  constexpr int kKeys = 256;
  constexpr size_t kMax = 64;
  constexpr int kRounds = 20000;
  Table t;
  std::atomic<bool> stop{false};
  std::atomic<int> wrongFlow{0};
  std::atomic<uint64_t> hits{0};
  const auto base = Clock::now();

  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      uint64_t n = 0;
      for (int i = r; !stop.load(); i = (i + 7) % kKeys) {
        auto key = KeyOf(i);
        auto f = (i & 1) ? t.Find(key, base + std::chrono::milliseconds(n)) : t.Peek(key);
        if (f) {
          if (!(f->Ends() == key)) wrongFlow.fetch_add(1);
          hits.fetch_add(1, std::memory_order_relaxed);
        }
        ++n;
      }
    });
  }
  // Writers: the reader's lane (making flows) and one ending flows at random.
  std::atomic<int> writersLeft{2};
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        auto key = KeyOf((i * 13 + w * 5) % kKeys);
        bool made = false;
        auto f = Make(t, key, base + std::chrono::milliseconds(i), kMax, made);
        if (!(f->Ends() == key)) wrongFlow.fetch_add(1);
        if (i % 5 == w) (void)f->Close();
      }
      writersLeft.fetch_sub(1);
    });
  }
  // The sweeper: flows idle beyond a moving limit.
  threads.emplace_back([&] {
    for (int i = 0; writersLeft.load() > 0; ++i) {
      t.Sweep(base + std::chrono::milliseconds(i * 10));
      EXPECT_LE(t.Held(), kMax);
      std::this_thread::yield();
    }
  });
  while (writersLeft.load() > 0) std::this_thread::yield();
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrongFlow.load(), 0);
  EXPECT_GT(hits.load(), 0u);
  EXPECT_LE(t.Held(), kMax);
  EXPECT_LE(t.Live(), kMax);
  t.CloseAll();
  EXPECT_EQ(t.Live(), 0u);
}

}  // namespace
}  // namespace krav::listener::tun
