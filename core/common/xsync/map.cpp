#include "common/xsync/map.hpp"

#include <chrono>
#include <random>

#if defined(__linux__)
#include <sched.h>
#endif

namespace krav::xsync {

namespace {

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

Seed MakeSeed() {
  // A per-thread generator seeded once from the system source: fast, and
  // seeds of different tables are unrelated.
  thread_local uint64_t state = [] {
    std::random_device rd;
    uint64_t s = (uint64_t(rd()) << 32) ^ rd();
    return s ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  uint64_t s;
  do {
    s = splitmix(state);
  } while (s == 0);
  return Seed{s};
}

int64_t parallelism() {
  int64_t procs = std::max<int64_t>(1, std::thread::hardware_concurrency());
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int64_t allowed = CPU_COUNT(&set);
    if (allowed > 0) procs = std::min(procs, allowed);
  }
#endif
  return procs;
}

int64_t resizeAssistLimitFor(int64_t parallelism) {
  return std::clamp<int64_t>(parallelism - 1, 1, 31);
}

int64_t resizeAssistLimit() {
  static const int64_t limit = resizeAssistLimitFor(parallelism());
  return limit;
}

namespace {
// Made once at process start rather than on the first resize.
[[maybe_unused]] const int64_t assistLimitAtStart = resizeAssistLimit();
}  // namespace

}  // namespace krav::xsync
