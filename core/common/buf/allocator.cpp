#include "common/buf/allocator.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace krav::buf {

namespace detail {

// The part of an allocator that thread caches may outlive it with: a thread
// that still caches blocks of a destroyed allocator frees them through this.
struct AllocShared {
  struct Class {
    mutable std::mutex mu;
    std::vector<std::uint8_t*> stock;
  };
  std::array<Class, kClassCount> classes;
  std::atomic<bool> dead{false};

  ~AllocShared() {
    for (auto& c : classes)
      for (auto* p : c.stock) std::free(p);
  }
};

}  // namespace detail

namespace {

using detail::AllocShared;

constexpr std::size_t ClassSize(unsigned cls) { return kMinClassSize << cls; }

// Per-thread blocks per class: a few dozen small ones, fewer of the large
// classes so an idle thread holds at most about 1.3 MiB.
constexpr std::size_t kLocalMax = 32;
constexpr std::size_t LocalLimit(unsigned cls) {
  return cls <= 7 ? kLocalMax : (std::size_t{256} << 10) / ClassSize(cls);
}
// The shared stock keeps up to about 2 MiB per class; beyond it blocks are freed.
constexpr std::size_t SharedLimit(unsigned cls) {
  return std::clamp<std::size_t>((std::size_t{2} << 20) / ClassSize(cls), 32, 2048);
}

std::uint8_t* NewBlock(std::size_t n) {
  void* p = std::calloc(n, 1);
  if (!p) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

std::atomic<std::uint64_t> g_next_id{1};

struct LocalClass {
  std::size_t n = 0;
  std::array<std::uint8_t*, kLocalMax> items{};
};

struct SizeSlot {
  std::uint64_t id = 0;
  std::shared_ptr<AllocShared> shared;
  std::array<LocalClass, kClassCount> classes;
};

// Moves k blocks into the shared stock; what does not fit is freed.
void Spill(AllocShared& shared, unsigned cls, std::uint8_t* const* items, std::size_t k) {
  std::size_t taken = 0;
  if (!shared.dead.load(std::memory_order_acquire)) {
    auto& sc = shared.classes[cls];
    std::lock_guard lock(sc.mu);
    taken = std::min(k, SharedLimit(cls) - std::min(SharedLimit(cls), sc.stock.size()));
    sc.stock.insert(sc.stock.end(), items, items + taken);
  }
  for (std::size_t i = taken; i < k; ++i) std::free(items[i]);
}

void Flush(SizeSlot& s) {
  if (s.shared)
    for (unsigned c = 0; c < kClassCount; ++c) {
      auto& lc = s.classes[c];
      Spill(*s.shared, c, lc.items.data(), lc.n);
      lc.n = 0;
    }
  s.shared.reset();
  s.id = 0;
}

struct ThreadCache;
thread_local ThreadCache* t_cache = nullptr;  // trivial, so no TLS init guard
thread_local bool t_gone = false;

// A few slots, so a thread can serve the process allocator and a couple of
// others (tests) without evicting each other.
constexpr std::size_t kSlots = 4;

struct ThreadCache {
  std::array<SizeSlot, kSlots> slots;
  std::size_t victim = 0;

  ThreadCache() { t_cache = this; }
  ~ThreadCache() {
    // Exiting threads hand their blocks back; later calls on this thread go
    // straight to the shared stock.
    t_cache = nullptr;
    t_gone = true;
    for (auto& s : slots) Flush(s);
  }
};

ThreadCache* Cache() {
  if (ThreadCache* tc = t_cache) [[likely]]
    return tc;
  if (t_gone) return nullptr;
  static thread_local ThreadCache cache;
  return &cache;
}

SizeSlot* FindSlot(std::uint64_t id, const std::shared_ptr<AllocShared>& shared) {
  ThreadCache* tc = Cache();
  if (!tc) [[unlikely]]
    return nullptr;
  for (auto& s : tc->slots)
    if (s.id == id) [[likely]]
      return &s;
  SizeSlot* pick = nullptr;
  for (auto& s : tc->slots)
    if (s.id == 0 || s.shared->dead.load(std::memory_order_acquire)) {
      pick = &s;
      break;
    }
  if (!pick) pick = &tc->slots[tc->victim++ % kSlots];
  Flush(*pick);
  pick->id = id;
  pick->shared = shared;
  return pick;
}

}  // namespace

const Error& ErrIncorrectBufferSize() {
  static const Error& e = *new Error(Error::New("allocator Put() incorrect buffer size"));
  return e;
}

unsigned ClassOf(std::size_t size) noexcept {
  if (size <= kMinClassSize) return 0;
  return static_cast<unsigned>(std::bit_width(size)) - 6 - (std::has_single_bit(size) ? 1 : 0);
}

defaultAllocator::defaultAllocator()
    : id_(g_next_id.fetch_add(1, std::memory_order_relaxed)), shared_(std::make_shared<AllocShared>()) {
  for (unsigned c = 0; c < kClassCount; ++c) shared_->classes[c].stock.reserve(SharedLimit(c));
}

defaultAllocator::~defaultAllocator() {
  shared_->dead.store(true, std::memory_order_release);
  if (ThreadCache* tc = t_cache)
    for (auto& s : tc->slots)
      if (s.id == id_) Flush(s);
}

Block defaultAllocator::Get(std::ptrdiff_t size) {
  if (size < 0) throw FatalError("alloc.Get: len out of range");
  if (size == 0) return {};
  auto n = static_cast<std::size_t>(size);
  if (n > kMaxClassSize) return {NewBlock(n), n, n};
  unsigned cls = ClassOf(n);
  return {Take(cls), n, ClassSize(cls)};
}

Error defaultAllocator::Put(Block block) {
  std::size_t cap = block.cap;
  if (cap == 0) return {};
  if (cap > kMaxClassSize) {
    std::free(block.data);
    return {};
  }
  if (!std::has_single_bit(cap)) return ErrIncorrectBufferSize();
  if (cap < kMinClassSize || !block.data) return {};
  Give(static_cast<unsigned>(std::countr_zero(cap)) - 6, block.data);
  return {};
}

std::uint8_t* defaultAllocator::Take(unsigned cls) {
  auto& sc = shared_->classes[cls];
  if (SizeSlot* s = FindSlot(id_, shared_)) [[likely]] {
    auto& lc = s->classes[cls];
    if (lc.n) [[likely]]
      return lc.items[--lc.n];
    {
      // Refill half a cache at once, so the lock is taken once per batch.
      std::lock_guard lock(sc.mu);
      std::size_t k = std::min(LocalLimit(cls) / 2, sc.stock.size());
      std::copy(sc.stock.end() - static_cast<std::ptrdiff_t>(k), sc.stock.end(), lc.items.begin());
      sc.stock.resize(sc.stock.size() - k);
      lc.n = k;
    }
    if (lc.n) return lc.items[--lc.n];
  } else {
    std::lock_guard lock(sc.mu);
    if (!sc.stock.empty()) {
      auto* p = sc.stock.back();
      sc.stock.pop_back();
      return p;
    }
  }
  return NewBlock(ClassSize(cls));
}

void defaultAllocator::Give(unsigned cls, std::uint8_t* p) {
  if (SizeSlot* s = FindSlot(id_, shared_)) [[likely]] {
    auto& lc = s->classes[cls];
    std::size_t limit = LocalLimit(cls);
    if (lc.n == limit) [[unlikely]] {
      // Hand the oldest half over and keep the recently used (cache-warm) ones.
      std::size_t k = limit / 2;
      Spill(*shared_, cls, lc.items.data(), k);
      std::move(lc.items.begin() + static_cast<std::ptrdiff_t>(k), lc.items.begin() + static_cast<std::ptrdiff_t>(limit),
                lc.items.begin());
      lc.n = limit - k;
    }
    lc.items[lc.n++] = p;
    return;
  }
  Spill(*shared_, cls, &p, 1);
}

void defaultAllocator::FreeIdle() {
  if (ThreadCache* tc = t_cache)
    for (auto& s : tc->slots)
      if (s.id == id_)
        for (auto& lc : s.classes) {
          for (std::size_t i = 0; i < lc.n; ++i) std::free(lc.items[i]);
          lc.n = 0;
        }
  for (auto& sc : shared_->classes) {
    std::vector<std::uint8_t*> idle;
    idle.reserve(sc.stock.capacity());
    {
      std::lock_guard lock(sc.mu);
      idle.swap(sc.stock);
    }
    for (auto* p : idle) std::free(p);
  }
}

std::size_t defaultAllocator::StockCount(unsigned cls) const {
  if (cls >= kClassCount) return 0;
  auto& sc = shared_->classes[cls];
  std::lock_guard lock(sc.mu);
  return sc.stock.size();
}

std::unique_ptr<defaultAllocator> NewAllocator() { return std::make_unique<defaultAllocator>(); }

defaultAllocator& Global() {
  static defaultAllocator* const g = NewAllocator().release();
  return *g;
}

}  // namespace krav::buf
