// Block Get+Put of the allocator against malloc/free of the same sizes.
#include "common/buf/allocator.hpp"
#include "common/buf/buffer.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

// Times taking and giving back memory at 2048 and 16384 bytes, through the allocator that Global()
// hands out and through malloc, first with one block out at a time and then with sixteen. A last
// case creates and grows a packet buffer. Each case runs on one thread and on eight.
void BM_AllocatorGetPut(benchmark::State& state) {
  auto size = static_cast<std::ptrdiff_t>(state.range(0));
  auto& alloc = krav::buf::Global();
  for (auto _ : state) {
    krav::buf::Block b = alloc.Get(size);
    benchmark::DoNotOptimize(b.data);
    b.data[0] = 1;
    (void)alloc.Put(b);
  }
}
BENCHMARK(BM_AllocatorGetPut)->Arg(2048)->Arg(16384)->Threads(1)->Threads(8);

void BM_MallocFree(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto* p = static_cast<unsigned char*>(std::malloc(size));
    // Letting the pointer escape keeps the compiler from dropping the malloc and free pair as
    // having no effect.
    benchmark::DoNotOptimize(p);
    p[0] = 1;
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree)->Arg(2048)->Arg(16384)->Threads(1)->Threads(8);

// Several blocks held at once, so the thread cache is exercised beyond a
// single hot block.
void BM_AllocatorBurst(benchmark::State& state) {
  auto size = static_cast<std::ptrdiff_t>(state.range(0));
  auto& alloc = krav::buf::Global();
  krav::buf::Block held[16];
  for (auto _ : state) {
    // All sixteen blocks are taken before the first goes back; held is local to each thread, so
    // eight threads have up to 128 blocks out.
    for (auto& b : held) b = alloc.Get(size);
    benchmark::DoNotOptimize(held);
    for (auto& b : held) (void)alloc.Put(b);
  }
}
BENCHMARK(BM_AllocatorBurst)->Arg(2048)->Arg(16384)->Threads(1)->Threads(8);

void BM_MallocBurst(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  void* held[16];
  for (auto _ : state) {
    for (auto& p : held) p = std::malloc(size);
    benchmark::DoNotOptimize(held);
    for (auto* p : held) std::free(p);
  }
}
BENCHMARK(BM_MallocBurst)->Arg(2048)->Arg(16384)->Threads(1)->Threads(8);

void BM_PacketBuffer(benchmark::State& state) {
  for (auto _ : state) {
    auto b = krav::buf::Buffer::NewPacket();
    // b dies at the end of the round, so its destruction is timed too.
    benchmark::DoNotOptimize(b.Extend(1).data());
  }
}
BENCHMARK(BM_PacketBuffer)->Threads(1)->Threads(8);

}  // namespace
