// Exponential back-off with optional jitter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace krav::component::slowdown {

class Backoff {
 public:
  using Duration_t = std::chrono::nanoseconds;

  Backoff() = default;
  Backoff(double factor, bool jitter, Duration_t min, Duration_t max)
      : Factor(factor), Jitter(jitter), Min(min), Max(max) {}
  Backoff(const Backoff&) = delete;
  Backoff& operator=(const Backoff&) = delete;

  // Min × Factor^attempt, jittered into [Min, that) when Jitter is on, and
  // kept within [Min, Max]. Min defaults to 100 ms, Max to 10 s, Factor to 2
  // when not above 0; Min ≥ Max gives Max.
  Duration_t ForAttempt(double attempt) const;
  // ForAttempt of the current attempt, which it counts.
  Duration_t Duration();
  void Reset() { attempt.store(0); }
  uint64_t Attempt() const { return attempt.load(); }
  void AddAttempt() { attempt.fetch_add(1); }
  // The current attempt, counting it.
  uint64_t NextAttempt() { return attempt.fetch_add(1); }

  double Factor = 0;
  bool Jitter = false;
  Duration_t Min{};
  Duration_t Max{};

 private:
  std::atomic<uint64_t> attempt{0};
};

}  // namespace krav::component::slowdown
