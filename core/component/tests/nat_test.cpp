// The NAT table: one entry per key, the maker called once for it, and the
// per-entry local sockets; concurrent get-or-create from many threads.
#include "component/nat/nat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace krav::component::nat {
namespace {

// Every call here does nothing or returns a default value, so the table tests can only tell one
// sender from another by its pointer.
class NopSender final : public PacketSender {
 public:
  void AddMapping(const Metadata&, const Metadata&) override {}
  void Close() override {}
  awaitable<Error> DoSniff(Metadata&) override { co_return Error(); }
  awaitable<void> Process(PacketConnPtr, WriteBackProxyPtr) override { co_return; }
  IpAddr RestoreReadFrom(const IpAddr& from) override { return from; }
  void Send(PacketAdapterPtr) override {}
};

// Reads fail with ErrClosed at once and writes report the full length, so nothing ever waits on
// this socket. The table only has to hand the same pointer back.
class NopDatagram final : public DatagramConn {
 public:
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t>) override { co_return ErrClosed(); }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr) override { co_return b.size(); }
  Error Close() override { return {}; }
};

TEST(NatTable, GetOrCreateMakesOncePerKeyAndDeleteFreesIt) {
  Table t;
  int made = 0;
  // The counter is captured by reference, so it adds up over all calls of GetOrCreate that run
  // this maker.
  std::function<PacketSenderPtr()> maker = [&made] {
    ++made;
    return std::make_shared<NopSender>();
  };
  auto [first, loaded1] = t.GetOrCreate("1.2.3.4:5", maker);
  auto [again, loaded2] = t.GetOrCreate("1.2.3.4:5", maker);
  EXPECT_FALSE(loaded1);
  EXPECT_TRUE(loaded2);
  EXPECT_EQ(first, again);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(t.Load("1.2.3.4:5"), first);
  t.Delete("1.2.3.4:5");
  EXPECT_EQ(t.Load("1.2.3.4:5"), nullptr);
  auto [fresh, loaded3] = t.GetOrCreate("1.2.3.4:5", maker);
  EXPECT_FALSE(loaded3);
  // The variable first still owns the deleted sender, so its memory cannot be reused for the new
  // one. Without that reference the two addresses could be equal by chance.
  EXPECT_NE(fresh, first);
  EXPECT_EQ(made, 2);
}

TEST(NatTable, LocalConnsBelongToTheirEntry) {
  Table t;
  auto conn = std::make_shared<NopDatagram>();
  EXPECT_FALSE(t.AddForLocalConn("k", "s", conn));  // no entry yet
  EXPECT_EQ(t.GetOrCreateLockForLocalConn("k", "s").first, nullptr);
  std::function<PacketSenderPtr()> maker = [] { return std::make_shared<NopSender>(); };
  (void)t.GetOrCreate("k", maker);

  auto [lock, loaded] = t.GetOrCreateLockForLocalConn("k", "s");
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(loaded);
  // A new lock comes back already locked, so whoever created it can open the socket while others
  // wait. The Unlock further down is therefore due even though this test never calls a Lock.
  EXPECT_FALSE(lock->TryLock());  // held by its creator
  auto [same, loadedAgain] = t.GetOrCreateLockForLocalConn("k", "s");
  EXPECT_EQ(same, lock);
  EXPECT_TRUE(loadedAgain);
  lock->Unlock();

  EXPECT_TRUE(t.AddForLocalConn("k", "s", conn));
  EXPECT_EQ(t.GetForLocalConn("k", "s"), conn);
  EXPECT_EQ(t.GetForLocalConn("k", "other"), nullptr);
  int visited = 0;
  t.RangeForLocalConn("k", [&visited, &conn](const std::string& key, const DatagramConnPtr& c) {
    ++visited;
    EXPECT_EQ(key, "s");
    EXPECT_EQ(c, conn);
    return true;
  });
  EXPECT_EQ(visited, 1);
  t.DeleteForLocalConn("k", "s");
  EXPECT_EQ(t.GetForLocalConn("k", "s"), nullptr);
  // The socket and its lock are deleted separately. Once the lock is gone too, the next request
  // reports false again, which means it made a new lock instead of finding the old one.
  t.DeleteLockForLocalConn("k", "s");
  EXPECT_FALSE(t.GetOrCreateLockForLocalConn("k", "s").second);
}

TEST(NatTableStress, ConcurrentGetOrCreateStoresOneSenderPerKey) {
  Table t;
  constexpr int kThreads = 8, kKeys = 200, kRounds = 20;
  std::atomic<int> made{0};
  // Each thread writes only its own row, so the rows need no lock. They are read after the joins.
  std::vector<std::vector<PacketSenderPtr>> seen(kThreads, std::vector<PacketSenderPtr>(kKeys));
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      std::function<PacketSenderPtr()> maker = [&made] {
        made.fetch_add(1);
        return std::make_shared<NopSender>();
      };
      // All threads walk the keys in the same order, which makes them meet on the same missing key
      // as often as possible.
      for (int k = 0; k < kKeys; ++k) seen[th][k] = t.GetOrCreate("client-" + std::to_string(k), maker).first;
    });
  }
  for (auto& th : threads) th.join();
  // The 8 threads ask 1600 times for 200 keys, yet the maker may run only 200 times: a thread that
  // loses the race must not make a spare sender.
  EXPECT_EQ(made.load(), kKeys);
  for (int k = 0; k < kKeys; ++k)
    for (int th = 1; th < kThreads; ++th) EXPECT_EQ(seen[th][k], seen[0][k]);

  // Flows ending and starting again while others look them up.
  threads.clear();
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      std::function<PacketSenderPtr()> maker = [] { return std::make_shared<NopSender>(); };
      for (int r = 0; r < kRounds; ++r)
        for (int k = th; k < kKeys; k += kThreads) {
          // The stride gives each thread its own keys: thread 3 takes 3, 11, 19 and so on. Only
          // the owner creates or deletes a key in this phase, while the Load below reads a key of
          // the next thread, as 200 is a multiple of 8.
          auto key = "client-" + std::to_string(k);
          auto [s, loaded] = t.GetOrCreate(key, maker);
          EXPECT_NE(s, nullptr);
          // Even rounds delete the key and odd rounds make it again, so later rounds meet both a
          // present and an absent entry.
          if (r % 2 == 0) t.Delete(key);
          (void)t.Load("client-" + std::to_string((k + 1) % kKeys));
        }
    });
  }
  for (auto& th : threads) th.join();
  // Round 19 is odd and deletes nothing, so the table ends with its keys in place. A count above
  // 200 would mean that a key was stored twice.
  EXPECT_LE(t.Size(), kKeys);
}

}  // namespace
}  // namespace krav::component::nat
