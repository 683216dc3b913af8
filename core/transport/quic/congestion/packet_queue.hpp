// A ring buffer that doubles when full and never shrinks, and over it a
// queue of per-packet records indexed by packet number: constant-time
// lookup and removal at the front, no allocation once the ring is big
// enough for the packets in flight.
#pragma once

#include "transport/quic/congestion/types.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace krav::transport::quic::congestion {

template <class T>
class RingBuffer {
 public:
  // The capacity is rounded up to a power of two (doubling keeps it one),
  // so positions wrap with a mask rather than a division per access.
  explicit RingBuffer(size_t capacity = 0) : ring_(capacity ? std::bit_ceil(capacity) : 0) {}

  size_t Len() const {
    if (full_) return ring_.size();
    return tailPos_ >= headPos_ ? tailPos_ - headPos_ : tailPos_ + ring_.size() - headPos_;
  }
  size_t Capacity() const { return ring_.size(); }
  bool Empty() const { return Len() == 0; }

  void PushBack(const T& v) {
    if (full_ || ring_.empty()) grow();
    ring_[tailPos_] = v;
    tailPos_ = wrap(tailPos_ + 1);
    full_ = tailPos_ == headPos_;
  }
  void PopFront() {
    check(!Empty());
    ring_[headPos_] = T{};
    headPos_ = wrap(headPos_ + 1);
    full_ = false;
  }
  T& Front() { return At(0); }
  T& Back() {
    check(!Empty());
    return ring_[wrap(headPos_ + Len() - 1)];
  }
  T& At(size_t i) {
    check(i < Len());
    return ring_[wrap(headPos_ + i)];
  }
  const T& At(size_t i) const {
    check(i < Len());
    return ring_[wrap(headPos_ + i)];
  }
  void Clear() {
    for (auto& v : ring_) v = T{};
    headPos_ = tailPos_ = 0;
    full_ = false;
  }

 private:
  static void check(bool ok) {
    if (ok) return;
    std::fputs("congestion BUG: ring buffer used beyond its length\n", stderr);
    std::abort();
  }
  void grow() {
    size_t old = ring_.size();
    std::vector<T> next(old == 0 ? 1 : 2 * old);
    for (size_t i = 0; i < old; ++i) next[i] = ring_[(headPos_ + i) & (old - 1)];
    ring_.swap(next);
    headPos_ = 0;
    tailPos_ = old;
    full_ = false;
  }

  size_t wrap(size_t pos) const { return pos & (ring_.size() - 1); }

  std::vector<T> ring_;
  size_t headPos_ = 0, tailPos_ = 0;
  bool full_ = false;
};

// Entry k holds packet firstPacket + k; numbers skipped by the sender sit
// in the ring as absent entries.
template <class T>
class PacketNumberIndexedQueue {
 public:
  // A jump ahead wider than this starts the queue afresh: filling it with
  // absent entries would take memory out of all proportion.
  static constexpr PacketNumber kMaxGap = PacketNumber{1} << 16;

  PacketNumberIndexedQueue() : entries_(256) {}

  bool Emplace(PacketNumber n, const T& record) {
    if (n == kInvalidPacketNumber) return false;
    if (numberOfPresentEntries_ == 0 || n - LastPacket() > kMaxGap) {
      if (numberOfPresentEntries_ != 0 && n <= LastPacket()) return false;
      entries_.Clear();
      entries_.PushBack({true, record});
      numberOfPresentEntries_ = 1;
      firstPacket_ = n;
      return true;
    }
    if (n <= LastPacket()) return false;
    for (PacketNumber gap = n - LastPacket() - 1; gap > 0; --gap) entries_.PushBack({false, T{}});
    entries_.PushBack({true, record});
    numberOfPresentEntries_++;
    return true;
  }

  T* getEntryWraper(PacketNumber n) {
    if (n == kInvalidPacketNumber || numberOfPresentEntries_ == 0 || n < firstPacket_) return nullptr;
    size_t off = size_t(n - firstPacket_);
    if (off >= entries_.Len()) return nullptr;
    auto& w = entries_.At(off);
    return w.present ? &w.entry : nullptr;
  }

  // Forgets n's record (the first BBR's loss and acknowledgement).
  bool Remove(PacketNumber n) {
    T* e = getEntryWraper(n);
    if (!e) return false;
    entries_.At(size_t(n - firstPacket_)).present = false;
    numberOfPresentEntries_--;
    clearup();
    return true;
  }

  void RemoveUpTo(PacketNumber n) {
    while (!entries_.Empty() && firstPacket_ != kInvalidPacketNumber && firstPacket_ < n) {
      if (entries_.Front().present) numberOfPresentEntries_--;
      entries_.PopFront();
      firstPacket_++;
    }
    clearup();
  }

  size_t NumberOfPresentEntries() const { return numberOfPresentEntries_; }
  PacketNumber FirstPacket() const { return firstPacket_; }
  size_t Len() const { return entries_.Len(); }
  size_t Capacity() const { return entries_.Capacity(); }

 private:
  struct entryWrapper {
    bool present = false;
    T entry{};
  };
  PacketNumber LastPacket() const { return firstPacket_ + PacketNumber(entries_.Len()) - 1; }
  void clearup() {
    while (!entries_.Empty() && !entries_.Front().present) {
      entries_.PopFront();
      firstPacket_++;
    }
    if (entries_.Empty()) firstPacket_ = kInvalidPacketNumber;
  }

  RingBuffer<entryWrapper> entries_;
  size_t numberOfPresentEntries_ = 0;
  PacketNumber firstPacket_ = kInvalidPacketNumber;
};

// The process-wide pseudo-random source the BBR senders draw their first
// gain phase from (safe from any thread).
uint64_t RandomUint64();

}  // namespace krav::transport::quic::congestion
