// Epoch-based reclamation for the lock-free readers of the xsync containers.
//
// A thread pins itself (Guard) for the length of one container operation and
// holds no container pointer beyond it. A writer that unlinks memory retires
// it stamped with the global epoch read after the unlink; it is freed once the
// global epoch is two steps further. The epoch only moves from g to g + 1 when
// every pinned thread was pinned at g, so a thread that could still have seen
// the memory before the unlink keeps it alive until it unpins. All epoch
// accesses are sequentially consistent: a pin that the advancing thread did
// not see is ordered after its scan, and so after the unlink.
//
// Pins nest and are cheap (one store to the thread's own cache line). They
// live inside synchronous calls only, so they never span a co_await. Retired
// memory is freed by the retiring thread when it unpins (never under a
// container lock); what an exiting thread leaves behind is adopted by others.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace krav::xsync::epoch {

namespace detail {

struct Retired {
  void* p;
  void (*deleter)(void*);
  uint64_t epoch;
};

struct alignas(64) Participant {
  std::atomic<uint64_t> epoch{0};  // the pinned epoch, 0 while not pinned
  std::atomic<bool> inUse{false};
  Participant* next = nullptr;  // fixed once the record is listed
};

// How many retired objects a thread gathers before it tries to free them.
inline constexpr size_t kCollectBatch = 64;

struct ThreadState {
  Participant* rec = nullptr;
  unsigned nesting = 0;
  bool collecting = false;
  size_t collectAt = kCollectBatch;
  std::vector<Retired> limbo;  // in epoch order
  std::vector<Retired> ready;  // the batch being freed, kept for reuse
};

// Starts at 1 so that 0 can mean "not pinned".
alignas(64) inline std::atomic<uint64_t> globalEpoch{1};
constinit inline thread_local ThreadState* current = nullptr;

ThreadState* attach();
// Frees what no pinned thread can hold any more; s is not pinned.
void collect(ThreadState* s);

inline ThreadState* self() {
  ThreadState* s = current;
  return s ? s : attach();
}

}  // namespace detail

// Pins the calling thread: nothing retired from now on is freed before the
// outermost guard of this thread ends.
class Guard {
 public:
  Guard() noexcept : s_(detail::self()) {
    if (s_->nesting++ == 0) s_->rec->epoch.store(detail::globalEpoch.load());
  }
  ~Guard() {
    if (--s_->nesting == 0) {
      s_->rec->epoch.store(0, std::memory_order_release);
      if (s_->limbo.size() >= s_->collectAt) detail::collect(s_);
    }
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  detail::ThreadState* s_;
};

// Hands p to deleter once no thread pinned now can still reach it. Call it
// only after p has been unlinked from everything a reader may start from.
inline void Retire(void* p, void (*deleter)(void*)) {
  detail::ThreadState* s = detail::self();
  s->limbo.push_back({p, deleter, detail::globalEpoch.load()});
  if (s->nesting == 0 && s->limbo.size() >= s->collectAt) detail::collect(s);
}

template <class T>
void Retire(T* p) {
  static_assert(!std::is_void_v<T> && sizeof(T) > 0);
  Retire(static_cast<void*>(const_cast<std::remove_cv_t<T>*>(p)),
         [](void* q) { delete static_cast<T*>(q); });
}

// Advances the epoch as far as the other threads allow and frees what this
// thread and exited threads retired and nobody can hold any more. Tests and
// shutdown paths use it; the containers do not need it.
void Collect();

// Retired objects of this thread and of exited threads not yet freed.
size_t Pending();

}  // namespace krav::xsync::epoch
