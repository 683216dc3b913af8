/*
 * Grows a window on acks and cuts it on loss, along the cubic curve or NewReno's one packet per
 * window. Growth is fast in slow start, which ends at a loss or earlier when round-trip samples
 * rise; both set the threshold to the current window. Packet numbers noted at sending tell whether
 * a loss belongs to a cut already made. The pacer's rate follows from the window and the smoothed
 * RTT.
 */
#include "transport/quic/congestion/cubic.hpp"

#include <algorithm>
#include <cmath>

namespace krav::transport::quic::congestion {

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount w) {
  // Below the old maximum the flow is yielding: lower W_max further so the
  // newcomer gets room (fast convergence).
  if (w + kReferenceDatagram < lastMaxCongestionWindow)
    lastMaxCongestionWindow = ByteCount(kBetaLastMax * float(w));
  else
    lastMaxCongestionWindow = w;
  // Zero makes the next ack start a new curve from the reduced window.
  epoch = 0;
  return ByteCount(float(w) * kBeta);
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount acked, ByteCount w, Duration delayMin, Time eventTime) {
  ackedBytesCount += acked;
  if (epoch == 0) {
    epoch = eventTime;
    ackedBytesCount = acked;
    estimatedTCPcongestionWindow = w;
    // At or above the old maximum there is nothing to climb back to, so the curve starts at its
    // flat point. Otherwise the cube root of the gap gives the time until the old maximum is
    // reached.
    if (lastMaxCongestionWindow <= w) {
      timeToOriginPoint = 0;
      originPointCongestionWindow = w;
    } else {
      timeToOriginPoint =
          uint32_t(std::cbrt(double(kCubeFactor) * double(lastMaxCongestionWindow - w)));
      originPointCongestionWindow = lastMaxCongestionWindow;
    }
  }
  // Nanoseconds become 1024ths of a second: 500 ms gives 512. Adding the minimum RTT aims at the
  // window due one round trip ahead.
  int64_t elapsed = (eventTime + delayMin - epoch) / 1000 * 1024 / 1'000'000;
  int64_t offset = int64_t(timeToOriginPoint) - elapsed;
  if (offset < 0) offset = -offset;
  // 64 bits would not do: 32 s from the origin the offset is 32,768, and its cube times the factor
  // below passes 2^64. One second away, the offset of 1,024 yields a delta of 512 bytes.
  unsigned __int128 cube = (unsigned __int128)(uint64_t(offset)) * uint64_t(offset) * uint64_t(offset);
  unsigned __int128 d = cube * 524'800u >> 40;
  ByteCount delta = d > (unsigned __int128)kMaxByteCount ? kMaxByteCount : ByteCount(d);
  ByteCount target;
  if (elapsed > int64_t(timeToOriginPoint))
    target = delta > kMaxByteCount - originPointCongestionWindow ? kMaxByteCount : originPointCongestionWindow + delta;
  else
    target = originPointCongestionWindow - delta;
  // Limits growth to half the bytes just acked, however steep the curve is.
  target = std::min(target, w + ackedBytesCount / 2);
  if (estimatedTCPcongestionWindow > 0)
    estimatedTCPcongestionWindow += ByteCount(float(ackedBytesCount) * kAlpha * float(kReferenceDatagram) /
                                              float(estimatedTCPcongestionWindow));
  ackedBytesCount = 0;
  lastTargetCongestionWindow = target;
  // The estimate tracks what a Reno-style flow would have; taking the larger keeps cubic from
  // falling behind one.
  return std::max(target, estimatedTCPcongestionWindow);
}

bool HybridSlowStart::ShouldExitSlowStart(Duration latestRtt, Duration minRtt, ByteCount windowPackets) {
  if (!started) {
    endPacketNumber = lastSentPacketNumber;
    currentMinRTT = 0;
    rttSampleCount = 0;
    started = true;
  }
  // Found stays found; the 16-packet floor still holds.
  if (hystartFound) return windowPackets >= kLowWindow;
  rttSampleCount++;
  if (rttSampleCount <= kSamplesPerRound && (currentMinRTT == 0 || currentMinRTT > latestRtt))
    currentMinRTT = latestRtt;
  if (rttSampleCount == kSamplesPerRound) {
    // An eighth of the minimum RTT in microseconds, before clamping: 80 ms gives 10,000. The RTTs
    // are in nanoseconds, hence the factor of 1,000 in the comparison.
    Duration threshold = std::clamp<Duration>(minRtt / 1000 / 8, kMinDelayThreshold, kMaxDelayThreshold);
    if (currentMinRTT > minRtt + threshold * 1000) hystartFound = true;
  }
  return windowPackets >= kLowWindow && hystartFound;
}

CubicSender::CubicSender(bool reno, ByteCount maxDatagramSize, ByteCount initialCongestionWindow,
                         ByteCount initialMaxCongestionWindow)
    : pacer_(Pacer::kClassic, &CubicSender::AdjustedRate, this, 0), reno_(reno),
      congestionWindow_(initialCongestionWindow), initialCongestionWindow_(initialCongestionWindow),
      initialMaxCongestionWindow_(initialMaxCongestionWindow), maxDatagramSize_(maxDatagramSize) {
  // Starts with a full burst to spend. Done in the body, when the window that the rate callback
  // reads has been set.
  pacer_.SetBudget(pacer_.maxBurstSize());
}

std::unique_ptr<CubicSender> newCubicSender(bool reno, ByteCount maxDatagramSize, ByteCount initialCongestionWindow,
                                            ByteCount initialMaxCongestionWindow) {
  return std::make_unique<CubicSender>(reno, maxDatagramSize, initialCongestionWindow, initialMaxCongestionWindow);
}

int64_t CubicSender::AdjustedRate(const void* self) {
  return AdjustedPacingRate(static_cast<const CubicSender*>(self)->BandwidthEstimate());
}

Bandwidth CubicSender::BandwidthEstimate() const {
  // Without an RTT there is no rate to derive, so pacing is left unlimited.
  if (!rttStats_ || rttStats_->smoothedRtt == 0) return kInfiniteBandwidth;
  return BandwidthFromDelta(congestionWindow_, rttStats_->smoothedRtt);
}

void CubicSender::OnPacketSent(Time sentTime, ByteCount, PacketNumber packetNumber, ByteCount bytes,
                               bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  // Such packets use up pacing budget but must not move the mark that recovery is measured
  // against.
  if (!isRetransmittable) return;
  largestSentPacketNumber_ = packetNumber;
  hybridSlowStart_.OnPacketSent(packetNumber);
}

void CubicSender::MaybeExitSlowStart() {
  if (!InSlowStart() || !rttStats_) return;
  if (hybridSlowStart_.ShouldExitSlowStart(rttStats_->latestRtt, rttStats_->minRtt,
                                           congestionWindow_ / maxDatagramSize_))
    slowStartThreshold_ = congestionWindow_;
}

void CubicSender::OnPacketAcked(PacketNumber packetNumber, ByteCount ackedBytes, ByteCount priorInFlight,
                                Time eventTime) {
  largestAckedPacketNumber_ = std::max(largestAckedPacketNumber_, packetNumber);
  if (InRecovery()) return;
  maybeIncreaseCwnd(ackedBytes, priorInFlight, eventTime);
  if (InSlowStart()) hybridSlowStart_.OnPacketAcked(packetNumber);
}

// Growth is allowed only if the window is what holds sending back. For 100,000 bytes and
// 1,280-byte datagrams that takes 96,160 in flight, or just over 50,000 in slow start.
bool CubicSender::IsCwndLimited(ByteCount priorInFlight) const {
  ByteCount w = congestionWindow_;
  if (priorInFlight >= w) return true;
  bool slowStartLimited = InSlowStart() && priorInFlight > w / 2;
  return slowStartLimited || w - priorInFlight <= 3 * maxDatagramSize_;
}

void CubicSender::maybeIncreaseCwnd(ByteCount ackedBytes, ByteCount priorInFlight, Time eventTime) {
  if (!IsCwndLimited(priorInFlight)) {
    cubic_.OnApplicationLimited();
    return;
  }
  ByteCount w = congestionWindow_;
  if (w >= MaxCongestionWindow()) return;
  if (InSlowStart()) {
    congestionWindow_ = w + maxDatagramSize_;
    return;
  }
  if (reno_) {
    numAckedPackets_++;
    // One datagram per window of acks: at 32 packets, the 32nd ack adds one.
    if (numAckedPackets_ >= uint64_t(w / maxDatagramSize_)) {
      congestionWindow_ = w + maxDatagramSize_;
      numAckedPackets_ = 0;
    }
    return;
  }
  Duration minRtt = rttStats_ ? rttStats_->minRtt : 0;
  congestionWindow_ =
      std::min(MaxCongestionWindow(), cubic_.CongestionWindowAfterAck(ackedBytes, w, minRtt, eventTime));
}

void CubicSender::OnCongestionEvent(PacketNumber packetNumber, ByteCount, ByteCount) {
  // If 140 was the last packet sent at the cut, losses up to 140 belong to the same congestion and
  // do not cut again.
  if (packetNumber <= largestSentAtLastCutback_) return;
  if (reno_)
    congestionWindow_ = ByteCount(double(congestionWindow_) * 0.7);
  else
    congestionWindow_ = cubic_.CongestionWindowAfterPacketLoss(congestionWindow_);
  congestionWindow_ = std::max(congestionWindow_, MinCongestionWindow());
  slowStartThreshold_ = congestionWindow_;
  largestSentAtLastCutback_ = largestSentPacketNumber_;
  numAckedPackets_ = 0;
}

void CubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize_) DecreasedMaxDatagramSize(maxDatagramSize_, size);
  // Compared before maxDatagramSize_ changes, so that a window at the old minimum moves to the new
  // one.
  if (congestionWindow_ == MinCongestionWindow()) congestionWindow_ = 2 * size;
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace krav::transport::quic::congestion
