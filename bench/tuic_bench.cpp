// TUIC's version 5 fragmentation and reassembly of 3,000-byte payloads (3
// fragments of 1,170 bytes at most: encoded, decoded as datagrams, fed to
// the reassembly) beside the anchor, a plain copy of the same bytes into
// three pooled buffers. allocs/fragment counts the heap allocations. The
// encoder hands each fragment out as its head and a view of the payload;
// joining them is the datagram queue's copy (the QUIC layer's, which it
// made before too), so the fragments reach the reassembly as handed out.
#include "common/buf/bytes_pool.hpp"
#include "transport/tuic/v5.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
}  // namespace

// Counted only while a TUIC benchmark runs.
void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

namespace {

using namespace krav::transport::tuic;

constexpr size_t kPayload = 3000;
constexpr size_t kFragment = 1170;

std::vector<uint8_t> Payload() {
  std::vector<uint8_t> d(kPayload);
  for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 31);
  return d;
}

void BM_TuicFragmentAndReassemble(benchmark::State& state) {
  auto data = Payload();
  v5::deFragger df;
  v5::PacketCmd tpl;
  tpl.ASSOC_ID = 1;
  tpl.ADDR = NewAddressAddrPort(krav::AddrPort{krav::IpAddr::V4(192, 0, 2, 1), 53});
  tpl.DATA = data;
  tpl.SIZE = uint16_t(data.size());
  std::vector<uint8_t> buf;
  buf.reserve(2048);
  size_t whole = 0, fragments = 0;
  // The receiver keeps its Assembled from packet to packet.
  v5::Assembled out;
  auto feed = [&](std::span<const uint8_t> head, std::span<const uint8_t> payload) {
    auto p = v5::ReadPacket(head, payload);
    ++fragments;
    if (p.ok() && df.Feed(*p, out)) whole += out.packet.DATA.size();
    return krav::Error();
  };
  const v5::FragmentSend send = feed;
  // Warm the pool and the cache.
  for (int i = 0; i < 64; ++i) {
    tpl.PKT_ID = uint16_t(i);
    (void)v5::FragWriteNative(tpl, kFragment, buf, send);
  }
  fragments = 0;
  allocations = 0;
  counting = true;
  uint16_t id = 64;
  for (auto _ : state) {
    tpl.PKT_ID = id++;
    benchmark::DoNotOptimize(v5::FragWriteNative(tpl, kFragment, buf, send));
  }
  counting = false;
  if (whole == 0) state.SkipWithError("nothing reassembled");
  state.SetBytesProcessed(int64_t(state.iterations() * kPayload));
  state.counters["allocs/fragment"] = fragments ? double(allocations.load()) / double(fragments) : 0;
}
BENCHMARK(BM_TuicFragmentAndReassemble);

// The anchor: the same bytes copied into three pooled buffers.
void BM_TuicAnchorCopyIntoThreePooledBuffers(benchmark::State& state) {
  auto data = Payload();
  std::span<const uint8_t> all(data);
  allocations = 0;
  counting = true;
  for (auto _ : state) {
    krav::buf::GrowBufferPtr parts[3];
    for (size_t i = 0; i < 3; ++i) {
      parts[i] = krav::buf::GetBuffer();
      size_t from = i * kFragment;
      parts[i]->Write(all.subspan(from, std::min(kFragment, kPayload - from)));
    }
    benchmark::DoNotOptimize(parts[2]->Bytes().data());
  }
  counting = false;
  state.SetBytesProcessed(int64_t(state.iterations() * kPayload));
  state.counters["allocs/fragment"] = double(allocations.load()) / double(state.iterations() * 3);
}
BENCHMARK(BM_TuicAnchorCopyIntoThreePooledBuffers);

}  // namespace
