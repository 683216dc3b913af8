/*
 * Turns a fixed byte rate into a window and a pacing rate, both divided by the recent share of
 * acked packets. Each congestion event counts into a one-second slot and recomputes that share,
 * which the window and the rate callback read when next asked.
 */
#include "transport/quic/congestion/brutal.hpp"

#include "common/error.hpp"

#include <algorithm>

namespace krav::transport::quic::congestion {

BrutalSender::BrutalSender(int64_t bps) : bps_(bps), pacer_(Pacer::kClassic, &BrutalSender::Rate, this, 12520) {}

Result<std::unique_ptr<BrutalSender>> NewBrutalSender(int64_t bps) {
  if (bps <= 0) return errorf("brutal: target rate must be positive, got {} bytes per second", bps);
  return std::make_unique<BrutalSender>(bps);
}

int64_t BrutalSender::Rate(const void* self) {
  auto* s = static_cast<const BrutalSender*>(self);
  double v = double(s->bps_) / s->ackRate_;
  return v >= double(kMaxByteCount) ? kMaxByteCount : int64_t(v);
}

ByteCount BrutalSender::GetCongestionWindow() {
  Duration rtt = rttStats_ ? std::max(rttStats_->latestRtt, rttStats_->smoothedRtt) : 0;
  if (rtt <= 0) return kNoRttWindow;
  double seconds = double(rtt / kSecond) + double(rtt % kSecond) / 1e9;
  // At 1,000,000 bytes per second, 100 ms and no loss this gives 150,000 bytes.
  double v = kCongestionWindowMultiplier * (seconds * double(bps_)) / ackRate_;
  return v >= double(kMaxByteCount) ? kMaxByteCount : ByteCount(v);
}

void BrutalSender::OnCongestionEventEx(ByteCount, Time eventTime, std::span<const AckedPacketInfo> acked,
                                       std::span<const LostPacketInfo> lost) {
  int64_t sec = eventTime / kSecond;
  auto& slot = pktInfoSlots_[size_t(sec % kSlots)];
  // Slots are reused every five seconds, so an old stamp means its counts are replaced, not added
  // to.
  if (slot.Timestamp == sec) {
    slot.AckCount += acked.size();
    slot.LossCount += lost.size();
  } else {
    slot = {sec, acked.size(), lost.size()};
  }
  updateAckRate(sec);
}

void BrutalSender::updateAckRate(int64_t second) {
  uint64_t ackCount = 0, lossCount = 0;
  for (const auto& s : pktInfoSlots_) {
    if (s.Timestamp < second - kSlots) continue;
    ackCount += s.AckCount;
    lossCount += s.LossCount;
  }
  // Too few packets say little about loss. With 90 acked and 10 lost the share is 0.9.
  if (ackCount + lossCount < kMinSampleCount) {
    ackRate_ = 1.0;
    return;
  }
  ackRate_ = std::max(double(ackCount) / double(ackCount + lossCount), kMinAckRate);
}

}  // namespace krav::transport::quic::congestion
