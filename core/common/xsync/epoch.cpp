#include "common/xsync/epoch.hpp"

#include <mutex>

namespace krav::xsync::epoch {
namespace detail {

namespace {

// Records of all threads that ever pinned; records are reused, never freed,
// so a scan may walk the list without any lock.
std::atomic<Participant*> participants{nullptr};

// What exited threads left behind. Never destroyed: threads may exit after
// the static destructors ran.
struct Orphans {
  std::mutex mu;
  std::vector<Retired> items;
  std::atomic<size_t> count{0};
};
Orphans& orphans() {
  static Orphans* o = new Orphans;
  return *o;
}

Participant* acquireParticipant() {
  for (Participant* p = participants.load(); p; p = p->next) {
    bool expected = false;
    if (!p->inUse.load() && p->inUse.compare_exchange_strong(expected, true)) return p;
  }
  auto* p = new Participant;
  p->inUse.store(true);
  Participant* head = participants.load();
  do {
    p->next = head;
  } while (!participants.compare_exchange_weak(head, p));
  return p;
}

// Moves the epoch from g to g + 1 when every pinned thread is pinned at g.
bool tryAdvance() {
  uint64_t g = globalEpoch.load();
  for (Participant* p = participants.load(); p; p = p->next) {
    uint64_t e = p->epoch.load();
    if (e != 0 && e != g) return false;
  }
  return globalEpoch.compare_exchange_strong(g, g + 1) || globalEpoch.load() > g;
}

void runAll(std::vector<Retired>& ready) {
  for (const Retired& r : ready) r.deleter(r.p);
}

void collectOrphans(uint64_t g) {
  Orphans& o = orphans();
  if (o.count.load(std::memory_order_relaxed) == 0) return;
  std::vector<Retired> ready;
  {
    std::unique_lock l(o.mu, std::try_to_lock);
    if (!l.owns_lock()) return;
    auto& items = o.items;
    for (size_t i = 0; i < items.size();) {
      if (items[i].epoch + 2 <= g) {
        ready.push_back(items[i]);
        items[i] = items.back();
        items.pop_back();
      } else {
        ++i;
      }
    }
    o.count.store(items.size(), std::memory_order_relaxed);
  }
  runAll(ready);
}

void detach();

struct Reaper {
  void arm() {}
  ~Reaper() { detach(); }
};
thread_local Reaper reaper;

void detach() {
  ThreadState* s = current;
  if (!s) return;
  if (s->nesting == 0) collect(s);
  current = nullptr;
  s->rec->epoch.store(0);
  s->rec->inUse.store(false);
  if (!s->limbo.empty()) {
    Orphans& o = orphans();
    std::lock_guard l(o.mu);
    o.items.insert(o.items.end(), s->limbo.begin(), s->limbo.end());
    o.count.store(o.items.size(), std::memory_order_relaxed);
  }
  delete s;
}

}  // namespace

ThreadState* attach() {
  auto* s = new ThreadState;
  s->rec = acquireParticipant();
  current = s;
  reaper.arm();  // registers the exit hook of this thread
  return s;
}

void collect(ThreadState* s) {
  if (s->collecting) return;
  s->collecting = true;
  // Two steps make everything retired before this call old enough when no
  // other thread holds a pin.
  if (tryAdvance()) tryAdvance();
  const uint64_t g = globalEpoch.load();
  size_t n = 0;
  while (n < s->limbo.size() && s->limbo[n].epoch + 2 <= g) ++n;
  if (n > 0) {
    // Deleters may retire more (a value that owns a container), so the
    // batch leaves the list before they run.
    auto& ready = s->ready;
    ready.assign(s->limbo.begin(), s->limbo.begin() + static_cast<std::ptrdiff_t>(n));
    s->limbo.erase(s->limbo.begin(), s->limbo.begin() + static_cast<std::ptrdiff_t>(n));
    runAll(ready);
    ready.clear();
  }
  collectOrphans(g);
  s->collectAt = s->limbo.size() + kCollectBatch;
  s->collecting = false;
}

}  // namespace detail

void Collect() {
  detail::ThreadState* s = detail::self();
  if (s->nesting != 0) return;
  for (int i = 0; i < 2; ++i) {
    detail::collect(s);
  }
}

size_t Pending() {
  detail::ThreadState* s = detail::self();
  return s->limbo.size() + detail::orphans().count.load(std::memory_order_relaxed);
}

}  // namespace krav::xsync::epoch
