// The answer cache: memory per cached reply (LRU and ARC) against the
// reply's wire size, and a cache hit through the resolver's ExchangeContext
// against copying the packed reply.
#include "common/async.hpp"
#include "dns/cache.hpp"
#include "dns/resolver.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace krav;
using namespace krav::dns;

// Answers the A question for name with two A records. The name is pasted unchanged into the record
// text, so callers pass it with its trailing dot.
Msg Reply(const std::string& name) {
  auto q = *Msg::NewQuery(name, TypeA);
  Msg r;
  r.SetReply(q);
  (void)r.AddRecord(Section::Answer, name + " 300 IN A 192.0.2.1");
  (void)r.AddRecord(Section::Answer, name + " 300 IN A 192.0.2.2");
  return r;
}

// Bytes malloc has handed out and not yet got back; only the difference between two readings is
// used here.
size_t Allocated() { return mallinfo2().uordblks; }

void MemoryPerEntry(benchmark::State& state, const char* algorithm) {
  constexpr int kEntries = 4096;
  // One sample stands for all entries: i runs from 0 to 4095, so the names run from host-1000 to
  // host-5095, each as long as host-0000.
  size_t wire = Reply("host-0000.example.").Pack()->size();
  double perEntry = 0;
  for (auto _ : state) {
    // Read before the cache exists, so the cache's own tables are also shared out over the 4096
    // entries.
    size_t before = Allocated();
    auto cache = newCache(algorithm, kEntries, nullptr);
    for (int i = 0; i < kEntries; ++i) {
      auto name = "host-" + std::to_string(1000 + i) + ".example.";
      auto r = Reply(name);
      putMsgToCache(*cache, r.FirstQuestion(), r, nullptr);
    }
    // By now each name and r of the loop is freed while the cache still lives, so the growth is
    // what the cache holds. Each iteration overwrites the figure; the last one is reported.
    perEntry = double(Allocated() - before) / kEntries;
    benchmark::DoNotOptimize(cache);
  }
  state.counters["bytes_per_entry"] = perEntry;
  state.counters["wire_bytes"] = double(wire);
  state.counters["ratio"] = perEntry / double(wire);
}

void BM_DnsCacheMemoryLRU(benchmark::State& state) { MemoryPerEntry(state, ""); }
void BM_DnsCacheMemoryARC(benchmark::State& state) { MemoryPerEntry(state, "arc"); }
BENCHMARK(BM_DnsCacheMemoryLRU)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DnsCacheMemoryARC)->Iterations(3)->Unit(benchmark::kMillisecond);

// The set and query are taken by value, so the coroutine frame owns them across each co_await.
awaitable<void> HitLoop(std::shared_ptr<Resolvers> set, Msg query, benchmark::State* state) {
  auto ctx = Context::Background();
  for (auto _ : *state) {
    auto r = co_await set->ExchangeContext(ctx, query);
    benchmark::DoNotOptimize(r);
  }
}

void BM_DnsCacheHitExchangeContext(benchmark::State& state) {
  Config c;
  c.NameServer = {{"udp", "192.0.2.53:53", nullptr, "", {}, false}};  // never asked: every question hits
  auto set = NewResolver(c);
  auto reply = Reply("hit.example.");
  // Stored under the same name and type that the query below asks for.
  putMsgToCache(*set->Main->cache, reply.FirstQuestion(), reply, nullptr);
  auto query = *Msg::NewQuery("hit.example.", TypeA);
  RunSync(HitLoop(set, query, &state));
}
BENCHMARK(BM_DnsCacheHitExchangeContext);

// The baseline includes allocating, zero-filling and freeing the vector, not just the memcpy.
void BM_DnsCopyPackedReply(benchmark::State& state) {
  auto wire = *Reply("hit.example.").Pack();
  for (auto _ : state) {
    std::vector<uint8_t> copy(wire.size());
    std::memcpy(copy.data(), wire.data(), wire.size());
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DnsCopyPackedReply);

}  // namespace

namespace {

// What a hit costs with each way of keeping a reply: a packet clone
// (what the cache does) or unpacking stored wire bytes.
void BM_DnsMsgClone(benchmark::State& state) {
  // Built once outside the loop; each iteration pays for one copy and its destruction.
  auto r = Reply("hit.example.");
  for (auto _ : state) {
    Msg copy(r);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DnsMsgClone);

void BM_DnsMsgUnpack(benchmark::State& state) {
  // Packing happens before the timed loop, so only the parsing and the release of its result are
  // measured.
  auto wire = *Reply("hit.example.").Pack();
  for (auto _ : state) {
    auto m = Msg::Unpack(wire);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DnsMsgUnpack);

}  // namespace
