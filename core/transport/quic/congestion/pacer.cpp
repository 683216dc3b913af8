#include "transport/quic/congestion/pacer.hpp"
#include "transport/quic/congestion/packet_queue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

namespace krav::transport::quic::congestion {

namespace {

using u128 = unsigned __int128;

// a × b / c exactly. Most products fit 64 bits, and a 64-bit division by
// a constant is a multiplication, where the wide one is a library call
// (several per packet).
inline u128 MulDiv(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t p;
  if (!__builtin_mul_overflow(a, b, &p)) return p / c;
  return u128(a) * u128(b) / c;
}

// rate × d / 1 s in wide arithmetic, as a byte count (never wraps).
ByteCount RateTimes(int64_t rate, Duration d) {
  if (rate <= 0 || d <= 0) return 0;
  u128 v = MulDiv(uint64_t(rate), uint64_t(d), 1'000'000'000u);
  return v > u128(kMaxByteCount) ? kMaxByteCount : ByteCount(v);
}

}  // namespace

Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta) {
  if (delta <= 0) return kInfiniteBandwidth;
  if (bytes <= 0) return 0;
  u128 v = MulDiv(uint64_t(bytes), 1'000'000'000u, uint64_t(delta));
  return Bandwidth(v) * 8;
}

ByteCount BytesFromBandwidth(Bandwidth bw, Duration d) {
  if (d <= 0 || bw == 0) return 0;
  u128 v = MulDiv(bw, uint64_t(d), 8'000'000'000u);
  return v > u128(kMaxByteCount) ? kMaxByteCount : ByteCount(v);
}

uint64_t RandomUint64() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return gen();
}

void DecreasedMaxDatagramSize(ByteCount from, ByteCount to) {
  std::fprintf(stderr, "congestion BUG: decreased max datagram size from %lld to %lld\n", (long long)from,
               (long long)to);
  std::fflush(stderr);
  std::abort();
}

ByteCount Pacer::maxBurstSize() const {
  return std::max(RateTimes(Rate(), burstTime_), 10 * maxDatagramSize_);
}

ByteCount Pacer::Budget(Time now) const {
  if (lastSentTime_ == 0) return maxBurstSize();
  ByteCount refill = RateTimes(Rate(), now - lastSentTime_);
  ByteCount budget = refill > kMaxByteCount - std::max<ByteCount>(budgetAtLastSent_, 0) ? kMaxByteCount
                                                                                          : budgetAtLastSent_ + refill;
  return std::min(budget, maxBurstSize());
}

void Pacer::SentPacket(Time sentTime, ByteCount size) {
  ByteCount b = Budget(sentTime);
  budgetAtLastSent_ = b < size ? 0 : b - size;
  lastSentTime_ = sentTime;
}

Time Pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return 0;
  int64_t rate = Rate();
  Duration d = kMillisecond;
  ByteCount missing = maxDatagramSize_ - budgetAtLastSent_;
  if (rate > 0) {
    if (rounding_ == Rounding::kDouble) {
      double v = std::ceil(double(missing) * 1e9 / double(uint64_t(rate)));
      d = v >= 9.2e18 ? kInfiniteRtt : Duration(v);
    } else {
      u128 num = u128(uint64_t(missing)) * 1'000'000'000u;
      u128 q = (num + uint64_t(rate) - 1) / uint64_t(rate);
      d = q > u128(kInfiniteRtt) ? kInfiniteRtt : Duration(q);
    }
  }
  // A rate of 0 gives no delay of its own; the floor of every pacer serves.
  d = std::max(d, kMillisecond);
  return d > kInfiniteRtt - lastSentTime_ ? kInfiniteRtt : lastSentTime_ + d;
}

}  // namespace krav::transport::quic::congestion
