// SharedPtr<T>: a shared_ptr cell that threads load and replace, in place of
// std::atomic<std::shared_ptr<T>>.
//
// libstdc++ 12 unlocks its atomic shared_ptr after a load with a relaxed
// write, so a store that follows on another thread is not ordered after the
// load's read of the pointer: ThreadSanitizer reports every such pair, and
// the memory model calls it a race. This cell guards the pointer with a
// short mutex instead; a load costs about what the library's lock bit costs
// (one uncontended lock, a reference count increment). The memory orders
// callers pass are accepted and every access is sequentially consistent.
// A replaced value is released after the lock, so its destructor never runs
// under it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace krav::atomic {

template <class T>
class SharedPtr {
 public:
  using value_type = std::shared_ptr<T>;

  SharedPtr() = default;
  explicit SharedPtr(value_type v) : p_(std::move(v)) {}
  SharedPtr(const SharedPtr&) = delete;
  SharedPtr& operator=(const SharedPtr&) = delete;

  value_type load(std::memory_order = std::memory_order_seq_cst) const {
    std::lock_guard g(mu_);
    return p_;
  }

  void store(value_type v, std::memory_order = std::memory_order_seq_cst) {
    {
      std::lock_guard g(mu_);
      p_.swap(v);
    }
    // v, now the old value, is released here.
  }

  value_type exchange(value_type v, std::memory_order = std::memory_order_seq_cst) {
    std::lock_guard g(mu_);
    p_.swap(v);
    return v;
  }

  // As std::atomic: on a mismatch expected becomes the current value.
  bool compare_exchange_strong(value_type& expected, value_type desired,
                               std::memory_order = std::memory_order_seq_cst) {
    value_type old;  // declared first: released after the lock
    std::lock_guard g(mu_);
    if (p_ == expected && !p_.owner_before(expected) && !expected.owner_before(p_)) {
      old = std::exchange(p_, std::move(desired));
      return true;
    }
    old = std::exchange(expected, p_);
    return false;
  }
  bool compare_exchange_weak(value_type& expected, value_type desired,
                             std::memory_order o = std::memory_order_seq_cst) {
    return compare_exchange_strong(expected, std::move(desired), o);
  }

 private:
  mutable std::mutex mu_;
  value_type p_;
};

// The cell of a shared_ptr alias: SharedPtrOf<ResolverPtr>.
template <class P>
using SharedPtrOf = SharedPtr<typename P::element_type>;

}  // namespace krav::atomic
