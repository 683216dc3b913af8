// The UDP flow table: lookups without a lock beside writers that make,
// evict and expire flows; the bound held, the flow idle longest evicted,
// ended flows replaced. The port table's lock-free lookups beside the
// flows it makes, evicts and sweeps. The Stress suites run under
// ThreadSanitizer too.
#include "listener/tun/flow_table.hpp"
#include "listener/tests/tun_addr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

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

// Every packet thread finds the same port for a flow, however many make it
// at once; each port leads back to its own flow.
TEST(TunNatStress, ConcurrentFirstPacketsAgreeOnOnePort) {
  constexpr int kFlows = 307, kThreads = 4;  // a prime: every order below visits each flow
  TcpNat nat;
  const auto now = Clock::now();
  std::vector<std::vector<uint16_t>> seen(kThreads, std::vector<uint16_t>(kFlows));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kFlows; ++n) {
        const int i = (n * (2 * t + 1) + t * 17) % kFlows;  // each thread its own order
        auto key = KeyOf(i);
        auto port = nat.Lookup(key.source, key.destination, now);
        seen[t][i] = port ? *port : 0;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint16_t> ports;
  for (int i = 0; i < kFlows; ++i) {
    ASSERT_NE(seen[0][i], 0) << i;
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]) << i;
    ports.insert(seen[0][i]);
    auto back = nat.Reverse(seen[0][i], now);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == KeyOf(i));
  }
  EXPECT_EQ(ports.size(), static_cast<size_t>(kFlows));
  EXPECT_EQ(nat.Size(), static_cast<size_t>(kFlows));
}

// A full UDP table (the idle longest evicted) with lookups both ways, the
// flow's end marked and swept at once: a port found always leads to one of
// the flows whole, the bound holds, and once quiet every flow left and its
// port agree.
TEST(TunNatStress, LookupsBesideEvictionAndSweeps) {
  constexpr int kFlows = 128;
  TcpNat::Limits limits;
  limits.maxEntries = 48;
  limits.pendingIdle = limits.activeIdle = std::chrono::milliseconds(200);
  limits.evictOldest = true;
  limits.firstPort = 100;
  limits.lastPort = 179;
  TcpNat nat(limits);
  const auto base = Clock::now();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, packetsLeft{3}, progress{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 20000; ++n) {
        const auto now = base + std::chrono::microseconds(n * 10);
        if (t == 0) progress.store(n);
        auto key = KeyOf((n * 7 + t * 31) % kFlows);
        auto port = nat.Lookup(key.source, key.destination, now);
        if (!port) continue;
        if (auto back = t == 0 ? nat.Peek(*port) : nat.Reverse(*port, now)) {
          // Evicted and given to another flow meanwhile is fine; a flow
          // that is none of them is not.
          const int i = back->source.port - 1000;
          if (i < 0 || i >= kFlows || !(*back == KeyOf(i))) torn.fetch_add(1);
        }
        if (n % 97 == t) nat.Ended(*port, now);
      }
      packetsLeft.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      nat.Sweep(base + std::chrono::microseconds(progress.load() * 10));
      EXPECT_LE(nat.Size(), limits.maxEntries);
      std::this_thread::yield();
    }
  });
  while (packetsLeft.load() > 0) std::this_thread::yield();
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_LE(nat.Size(), limits.maxEntries);
  const auto later = base + std::chrono::milliseconds(250);
  size_t found = 0;
  for (int i = 0; i < kFlows; ++i) {
    auto key = KeyOf(i);
    for (uint16_t p = limits.firstPort; p <= limits.lastPort; ++p) {
      auto back = nat.Peek(p);
      if (!back || !(*back == key)) continue;
      ++found;
      EXPECT_EQ(nat.Lookup(key.source, key.destination, base + std::chrono::milliseconds(1)).value_or(0), p) << i;
    }
  }
  EXPECT_EQ(found, nat.Size());
  nat.Sweep(later + std::chrono::seconds(1));
  EXPECT_EQ(nat.Size(), 0u);
}

}  // namespace
}  // namespace krav::listener::tun
