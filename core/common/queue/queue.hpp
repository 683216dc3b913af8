// A FIFO of records behind a reader/writer lock. It has no limit of its
// own: owners that keep a bounded history pop after they put.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace krav::queue {

template <class T>
class Queue {
 public:
  explicit Queue(size_t hint = 0) { items_.reserve(hint); }

  // Appends the items in order; none does nothing.
  template <class... Items>
  void Put(Items&&... items) {
    if constexpr (sizeof...(Items) > 0) {
      std::unique_lock lock(mu_);
      (items_.emplace_back(std::forward<Items>(items)), ...);
    }
  }

  // Removes and returns the oldest item; the zero record when empty.
  T Pop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return T{};
    T head = std::move(items_.front());
    items_.erase(items_.begin());
    return head;
  }

  // The newest item; the zero record when empty.
  T Last() const {
    std::shared_lock lock(mu_);
    if (items_.empty()) return T{};
    return items_.back();
  }

  // All items, oldest first.
  std::vector<T> Copy() const {
    std::shared_lock lock(mu_);
    return items_;
  }

  size_t Len() const {
    std::shared_lock lock(mu_);
    return items_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<T> items_;
};

template <class T>
std::shared_ptr<Queue<T>> New(size_t hint) {
  return std::make_shared<Queue<T>>(hint);
}

}  // namespace krav::queue
