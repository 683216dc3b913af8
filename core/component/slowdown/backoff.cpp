#include "component/slowdown/backoff.hpp"

#include <cmath>
#include <random>

namespace krav::component::slowdown {

namespace {

using namespace std::chrono_literals;

// A uniform double in [0, 1) from a per-thread generator seeded once.
double Uniform() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

Backoff::Duration_t Backoff::ForAttempt(double n) const {
  Duration_t min = Min > Duration_t::zero() ? Min : Duration_t(100ms);
  Duration_t max = Max > Duration_t::zero() ? Max : Duration_t(10s);
  if (min >= max) return max;
  const double factor = Factor > 0 ? Factor : 2;
  const double minf = static_cast<double>(min.count());
  double d = minf * std::pow(factor, n);
  if (Jitter) d = Uniform() * (d - minf) + minf;
  // No jitter at an overflowed product: 0 × inf is the minimum.
  if (std::isnan(d)) return min;
  if (d > 9.223372036854775e18) return max;
  Duration_t out(static_cast<int64_t>(d));
  if (out < min) return min;
  if (out > max) return max;
  return out;
}

Backoff::Duration_t Backoff::Duration() { return ForAttempt(static_cast<double>(NextAttempt())); }

}  // namespace krav::component::slowdown
