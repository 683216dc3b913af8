// A double-ended queue in a power-of-two ring buffer.
//
// The buffer is allocated with 8 slots on the first push, doubles when full
// and halves when a pop leaves it exactly a quarter full (never below its
// minimum length). Indices wrap with an AND on the length. A slot that holds
// no element holds T{}, so the buffer keeps nothing that has left the queue.
//
// No lock of its own: the owner serialises every use. Popping an empty deque
// or using a position out of range is a programming error and throws
// FatalError with the message the caller would see in the crash report.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace krav::deque {

// A programming error in the use of a deque (empty pop, bad position).
class FatalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

template <class T>
class Deque {
  static_assert(std::is_default_constructible_v<T> && std::is_move_assignable_v<T>,
                "deque elements are default-constructible and movable");

 public:
  static constexpr std::size_t kMinCapacity = 8;

  Deque() = default;

  std::size_t Len() const noexcept { return count_; }
  // The buffer length (0 before the first push).
  std::size_t Cap() const noexcept { return buf_.size(); }

  void PushBack(T elem) {
    growIfFull();
    buf_[tail_] = std::move(elem);
    tail_ = next(tail_);
    ++count_;
  }

  void PushFront(T elem) {
    growIfFull();
    head_ = prev(head_);
    buf_[head_] = std::move(elem);
    ++count_;
  }

  T PopFront() {
    if (count_ == 0) throw FatalError("deque: PopFront() called on empty queue");
    T out = std::exchange(buf_[head_], T{});
    head_ = next(head_);
    --count_;
    shrinkIfExcess();
    return out;
  }

  T PopBack() {
    if (count_ == 0) throw FatalError("deque: PopBack() called on empty queue");
    tail_ = prev(tail_);
    T out = std::exchange(buf_[tail_], T{});
    --count_;
    shrinkIfExcess();
    return out;
  }

  T& Front() {
    if (count_ == 0) throw FatalError("deque: Front() called when empty");
    return buf_[head_];
  }
  T& Back() {
    if (count_ == 0) throw FatalError("deque: Back() called when empty");
    return buf_[prev(tail_)];
  }

  // The element at position i (0 = front).
  T& At(std::ptrdiff_t i) { return buf_[index(i)]; }
  const T& At(std::ptrdiff_t i) const { return buf_[index(i)]; }

  void Swap(std::ptrdiff_t i, std::ptrdiff_t j) {
    const std::size_t a = index(i), b = index(j);
    if (a == b) return;
    using std::swap;
    swap(buf_[a], buf_[b]);
  }

  // Empties the deque; the buffer keeps its length.
  void Clear() {
    if (count_ == 0) return;
    if (head_ < tail_) {
      for (std::size_t k = head_; k < tail_; ++k) buf_[k] = T{};
    } else {
      for (std::size_t k = head_; k < buf_.size(); ++k) buf_[k] = T{};
      for (std::size_t k = 0; k < tail_; ++k) buf_[k] = T{};
    }
    head_ = tail_ = count_ = 0;
  }

 private:
  std::size_t next(std::size_t k) const noexcept { return (k + 1) & (buf_.size() - 1); }
  std::size_t prev(std::size_t k) const noexcept { return (k - 1) & (buf_.size() - 1); }

  std::size_t index(std::ptrdiff_t i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= count_)
      throw FatalError("deque: index out of range " + std::to_string(i) + " with length " +
                       std::to_string(count_));
    return (head_ + static_cast<std::size_t>(i)) & (buf_.size() - 1);
  }

  void growIfFull() {
    if (count_ != buf_.size()) return;
    if (buf_.empty()) {
      if (minCap_ == 0) minCap_ = kMinCapacity;
      buf_.resize(minCap_);
      return;
    }
    resize(buf_.size() * 2);
  }

  void shrinkIfExcess() {
    if (minCap_ < buf_.size() && count_ * 4 == buf_.size()) resize(count_ * 2);
  }

  // A new buffer of n slots with the elements in queue order from index 0.
  void resize(std::size_t n) {
    std::vector<T> nb(n);
    for (std::size_t k = 0; k < count_; ++k) nb[k] = std::move(buf_[(head_ + k) & (buf_.size() - 1)]);
    buf_ = std::move(nb);
    head_ = 0;
    tail_ = count_ & (n - 1);
  }

  std::vector<T> buf_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  std::size_t count_ = 0;
  std::size_t minCap_ = 0;
};

// The length of a possibly missing deque.
template <class T>
std::size_t Len(const Deque<T>* d) noexcept {
  return d ? d->Len() : 0;
}

}  // namespace krav::deque
