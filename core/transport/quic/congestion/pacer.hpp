// The token-bucket pacer each sender owns, and the windowed max filter of
// the BBR senders.
#pragma once

#include "transport/quic/congestion/types.hpp"

#include <array>

namespace krav::transport::quic::congestion {

// Budget refills at the rate of its source, up to a burst of burstTime at
// that rate (at least ten datagrams). The rate is asked afresh each time;
// the pacer keeps none of its own.
class Pacer {
 public:
  using RateSource = int64_t (*)(const void* sender);  // bytes/s
  enum class Rounding { kDouble, kExact };  // of the delay in TimeUntilSend
  struct Shape {
    Duration burstTime;
    ByteCount maxDatagramSize;
    Rounding rounding;
  };
  // Brutal's and the first BBR's / Cubic's: 2 ms, 1252, double precision.
  static constexpr Shape kClassic{2 * kMillisecond, 1252, Rounding::kDouble};
  // The second BBR's: 4 ms, 1280, exact division.
  static constexpr Shape kBbr2{4 * kMillisecond, 1280, Rounding::kExact};

  Pacer(Shape shape, RateSource rate, const void* sender, ByteCount budget)
      : budgetAtLastSent_(budget), maxDatagramSize_(shape.maxDatagramSize), burstTime_(shape.burstTime),
        rounding_(shape.rounding), rate_(rate), sender_(sender) {}

  int64_t Rate() const { return rate_(sender_); }
  ByteCount maxBurstSize() const;
  ByteCount Budget(Time now) const;
  void SentPacket(Time sentTime, ByteCount size);
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { maxDatagramSize_ = size; }
  void SetBudget(ByteCount budget) { budgetAtLastSent_ = budget; }

  ByteCount budgetAtLastSent() const { return budgetAtLastSent_; }
  Time lastSentTime() const { return lastSentTime_; }
  ByteCount maxDatagramSize() const { return maxDatagramSize_; }

 private:
  ByteCount budgetAtLastSent_;
  ByteCount maxDatagramSize_;
  Time lastSentTime_ = 0;
  Duration burstTime_;
  Rounding rounding_;
  RateSource rate_;
  const void* sender_;
};

// Windowed maximum over the last windowLength rounds, kept as the three
// best samples (best, second, third). Traits give the comparison (≥ 0 is
// "at least"), equality and the empty test of each instance.
template <class Sample, class Tick, class Traits>
class WindowedFilter {
 public:
  struct Entry {
    Sample sample{};
    Tick time{};
  };
  explicit WindowedFilter(Tick windowLength) : windowLength_(windowLength) {}

  void Update(Sample s, Tick t) {
    auto& e = estimates_;
    if (Traits::Empty(e[0]) || Traits::Compare(s, e[0].sample) >= 0 || Later(t, e[2].time)) {
      Reset(s, t);
      return;
    }
    if (Traits::Compare(s, e[1].sample) >= 0) {
      e[1] = {s, t};
      e[2] = e[1];
    } else if (Traits::Compare(s, e[2].sample) >= 0) {
      e[2] = {s, t};
    }
    if (Later(t, e[0].time)) {
      e[0] = e[1];
      e[1] = e[2];
      e[2] = {s, t};
      if (Later(t, e[0].time)) {
        e[0] = e[1];
        e[1] = e[2];
      }
      return;
    }
    if (Traits::Equal(e[1].sample, e[0].sample) && Elapsed(t, e[1].time) > windowLength_ / 4) {
      e[1] = {s, t};
      e[2] = e[1];
      return;
    }
    if (Traits::Equal(e[2].sample, e[1].sample) && Elapsed(t, e[2].time) > windowLength_ / 2) e[2] = {s, t};
  }
  void Reset(Sample s, Tick t) { estimates_.fill({s, t}); }
  void Clear() { estimates_.fill({}); }
  Sample GetBest() const { return estimates_[0].sample; }
  Sample GetSecondBest() const { return estimates_[1].sample; }
  Sample GetThirdBest() const { return estimates_[2].sample; }
  const Entry& entry(int i) const { return estimates_[i]; }

 private:
  // Round counts only go up; a time before an entry's counts as no time.
  static Tick Elapsed(Tick now, Tick then) { return now > then ? now - then : Tick{}; }
  bool Later(Tick now, Tick then) const { return Elapsed(now, then) > windowLength_; }

  Tick windowLength_;
  std::array<Entry, 3> estimates_{};
};

// The first BBR's instance: signed samples, a ≥ b, empty while the best
// entry's time is 0.
struct MaxFilterV1 {
  static int Compare(int64_t a, int64_t b) { return a >= b ? 1 : -1; }
  static bool Equal(int64_t a, int64_t b) { return a == b; }
  template <class E>
  static bool Empty(const E& e) { return e.time == 0; }
};
// The second BBR's bandwidth instance: unsigned, empty while the best is 0.
struct MaxFilterV2 {
  static int Compare(Bandwidth a, Bandwidth b) { return a > b ? 1 : (a < b ? -1 : 0); }
  static bool Equal(Bandwidth a, Bandwidth b) { return a == b; }
  template <class E>
  static bool Empty(const E& e) { return e.sample == 0; }
};

}  // namespace krav::transport::quic::congestion
