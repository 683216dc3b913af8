/*
 * Runs a window-based sender from packet events, in two parts: a sampler that keeps per-packet
 * counters and a sender that keeps the mode, the recovery state and two windows. Sending charges
 * the pacer and records the packet. A congestion event first drops lost packets, then samples the
 * acknowledged ones and updates recovery, then moves the gain phase and the mode, and computes the
 * windows last, because they depend on all of that. The bandwidth estimate is itself computed from
 * the window, so a window change also alters the target and the pacing rate. bytesInFlight_ is
 * refreshed by sends and send checks, not by events, so events work with the last value seen
 * there.
 */
#include "transport/quic/congestion/bbr_v1.hpp"

#include "transport/quic/congestion/cubic.hpp"

#include <algorithm>

namespace krav::transport::quic::congestion::v1 {

void BandwidthSampler::OnPacketSent(Time sentTime, PacketNumber n, ByteCount bytes, ByteCount bytesInFlight,
                                    bool retransmittable) {
  lastSendPacket = n;
  if (!retransmittable) return;
  totalBytesSent += bytes;
  // Leaving quiescence: the interval starts with this packet.
  if (bytesInFlight == 0) {
    lastAckedPacketAckTime = sentTime;
    totalBytesSentAtLastAckedPacket = totalBytesSent;
    lastAckedPacketSentTime = sentTime;
  }
  // A number that already has a record keeps its first one, though its bytes have been added to
  // totalBytesSent above.
  if (connectionStats.getEntryWraper(n)) return;
  connectionStats.Emplace(n, {n, sentTime, bytes, totalBytesSentAtLastAckedPacket, lastAckedPacketSentTime,
                              lastAckedPacketAckTime,
                              {true, isAppLimited, totalBytesSent, totalBytesAcked, totalBytesLost}});
}

// Each record can be used once: an unknown, lost or already acknowledged number gives an empty
// sample and leaves the counters untouched.
BandwidthSample BandwidthSampler::OnPacketAcked(Time ackTime, PacketNumber n) {
  const ConnectionStateOnSentPacket* found = connectionStats.getEntryWraper(n);
  if (!found) return {};
  // Copied because the record is removed on the next line while its fields are still needed for
  // the rates below.
  ConnectionStateOnSentPacket r = *found;
  connectionStats.Remove(n);
  totalBytesAcked += r.size;
  totalBytesSentAtLastAckedPacket = r.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime = r.sendTime;
  lastAckedPacketAckTime = ackTime;
  if (isAppLimited && n > endOfAppLimitedPhase) isAppLimited = false;
  // Without an earlier reference packet there is no interval to measure, but the bytes above are
  // already counted.
  if (r.lastAckedPacketSentTime == 0) return {};
  Bandwidth sendRate = kInfiniteBandwidth;
  if (r.sendTime > r.lastAckedPacketSentTime)
    sendRate = BandwidthFromDelta(r.sendTimeState.totalBytesSent - r.totalBytesSentAtLastAckedPacket,
                                  r.sendTime - r.lastAckedPacketSentTime);
  // An ack interval of no length gives no rate at all, unlike an empty send interval, which merely
  // leaves the ack rate to decide.
  if (ackTime <= r.lastAckedPacketAckTime) return {};
  Bandwidth ackRate =
      BandwidthFromDelta(totalBytesAcked - r.sendTimeState.totalBytesAcked, ackTime - r.lastAckedPacketAckTime);
  BandwidthSample s;
  s.bandwidth = std::min(sendRate, ackRate);
  s.rtt = ackTime - r.sendTime;
  s.stateAtSend = r.sendTimeState;
  s.stateAtSend.isValid = true;
  return s;
}

// Counts the size stored at send time as lost and drops the record, so a late ack of the same
// packet adds no bytes and gives no sample.
void BandwidthSampler::OnCongestionEvent(PacketNumber n) {
  const ConnectionStateOnSentPacket* r = connectionStats.getEntryWraper(n);
  if (!r) return;
  totalBytesLost += r->size;
  connectionStats.Remove(n);
}

// The pacer is given this object's address and asks for its rate through AdjustedRate, so a sender
// must not be copied or moved to another address.
bbrSender::bbrSender(ByteCount maxDatagramSize, ByteCount initialCongestionWindow,
                     ByteCount initialMaxCongestionWindow)
    : congestionWindow_(initialCongestionWindow), initialCongestionWindow_(initialCongestionWindow),
      recoveryWindow_(initialMaxCongestionWindow), pacer_(Pacer::kClassic, &bbrSender::AdjustedRate, this, 0),
      maxDatagramSize_(maxDatagramSize) {
  pacer_.SetBudget(pacer_.maxBurstSize());
}

std::unique_ptr<bbrSender> NewBBRSender(ByteCount maxDatagramSize, ByteCount initialCongestionWindow,
                                        ByteCount initialMaxCongestionWindow) {
  return std::make_unique<bbrSender>(maxDatagramSize, initialCongestionWindow, initialMaxCongestionWindow);
}

int64_t bbrSender::AdjustedRate(const void* self) {
  return AdjustedPacingRate(static_cast<const bbrSender*>(self)->BandwidthEstimate());
}

// Infinite until there is a smoothed RTT. Later, a window of 100000 bytes over 50 ms gives 2000000
// bytes per second. As it goes through Window(), the estimate falls with the smaller windows of
// PROBE_RTT and recovery.
Bandwidth bbrSender::BandwidthEstimate() const {
  if (!rttStats_ || rttStats_->smoothedRtt == 0) return kInfiniteBandwidth;
  return BandwidthFromDelta(Window(), rttStats_->smoothedRtt);
}

// PROBE_RTT is checked first, so its minimum window applies even during recovery.
ByteCount bbrSender::Window() const {
  if (mode_ == bbrMode::PROBE_RTT) return MinCongestionWindow();
  if (InRecovery()) return std::min(congestionWindow_, recoveryWindow_);
  return congestionWindow_;
}

void bbrSender::OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                             bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  lastSendPacket_ = packetNumber;
  bytesInFlight_ = bytesInFlight;
  // Coming back from an app-limited idle period, the minimum RTT may have expired only because
  // nothing was sent. The flag keeps the next event from entering PROBE_RTT for that reason.
  if (bytesInFlight == 0 && sampler_.isAppLimited) exitingQuiescence_ = true;
  if (aggregationEpochStartTime_ == 0) aggregationEpochStartTime_ = sentTime;
  sampler_.OnPacketSent(sentTime, packetNumber, bytes, bytesInFlight, isRetransmittable);
}

void bbrSender::OnCongestionEventEx(ByteCount priorInFlight, Time eventTime, std::span<const AckedPacketInfo> acked,
                                    std::span<const LostPacketInfo> lost) {
  // Acknowledged bytes are taken as the growth of this total, so packets the sampler has no record
  // of do not enlarge a window.
  ByteCount totalBytesAckedBefore = sampler_.totalBytesAcked;
  ByteCount lostBytes = 0;
  for (const auto& l : lost) {
    sampler_.OnCongestionEvent(l.packetNumber);
    lostBytes += l.bytesLost;
  }
  bool hasLosses = !lost.empty();
  bool isRoundStart = false, minRttExpired = false;
  if (!acked.empty()) {
    PacketNumber last = acked.back().packetNumber;
    if (currentRoundTripEnd_ == 0 || currentRoundTripEnd_ < last) {
      currentRoundTripEnd_ = last;
      roundTripCount_++;
      isRoundStart = true;
    }
    minRttExpired = UpdateBandwidthAndMinRtt(eventTime, acked);
    // Every acknowledgement that comes with losses moves the end of recovery forward. If 90 was
    // sent last, recovery ends only with an ack above 90 in an event without losses.
    if (hasLosses) endRecoveryAt_ = lastSendPacket_;
    switch (recoveryState_) {
      case bbrRecoveryState::NOT_IN_RECOVERY:
        if (hasLosses) {
          recoveryState_ = bbrRecoveryState::CONSERVATION;
          // 0 asks CalculateRecoveryWindow, at the end of this same event, to start from the bytes
          // in flight.
          recoveryWindow_ = 0;
          // The next round starts with a packet sent after the loss.
          currentRoundTripEnd_ = lastSendPacket_;
        }
        break;
      case bbrRecoveryState::CONSERVATION:
        if (isRoundStart) recoveryState_ = bbrRecoveryState::GROWTH;
        // Falls through so that the event which ends conservation may also end recovery.
        [[fallthrough]];
      case bbrRecoveryState::GROWTH:
        if (!hasLosses && last > endRecoveryAt_) recoveryState_ = bbrRecoveryState::NOT_IN_RECOVERY;
        break;
    }
    UpdateAckAggregationBytes(eventTime, sampler_.totalBytesAcked - totalBytesAckedBefore);
  }
  if (mode_ == bbrMode::PROBE_BW) UpdateGainCyclePhase(eventTime, priorInFlight, hasLosses);
  if (isRoundStart && !isAtFullBandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain(eventTime);
  MaybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);
  ByteCount ackedBytes = sampler_.totalBytesAcked - totalBytesAckedBefore;
  CalculateCongestionWindow(ackedBytes);
  CalculateRecoveryWindow(ackedBytes, lostBytes);
}

// Feeds each sample to the bandwidth filter and returns whether the old minimum RTT had expired,
// which is what triggers PROBE_RTT.
bool bbrSender::UpdateBandwidthAndMinRtt(Time now, std::span<const AckedPacketInfo> acked) {
  Duration sampleMinRtt = kInfiniteRtt;
  for (const auto& a : acked) {
    if (a.bytesAcked == 0) return false;
    BandwidthSample s = sampler_.OnPacketAcked(now, a.packetNumber);
    lastSampleIsAppLimited_ = s.stateAtSend.isAppLimited;
    if (s.rtt > 0) sampleMinRtt = std::min(sampleMinRtt, s.rtt);
    // An app-limited sample shows what the application offered, not what the path can carry, so it
    // counts only if it beats the current estimate. While the estimate is infinite none does.
    if (!s.stateAtSend.isAppLimited || s.bandwidth > BandwidthEstimate())
      maxBandwidth_.Update(int64_t(s.bandwidth), roundTripCount_);
  }
  if (sampleMinRtt == kInfiniteRtt) return false;
  bool expired = minRtt_ > 0 && now > minRttTimestamp_ + kMinRttExpiry;
  // An expired minimum is replaced even by a larger RTT; otherwise a path that became slower would
  // keep its old value for good.
  if (expired || sampleMinRtt < minRtt_ || minRtt_ == 0) {
    minRtt_ = sampleMinRtt;
    minRttTimestamp_ = now;
  }
  return expired;
}

// Measures how far acks run ahead of the best sampled bandwidth. With 8000 bytes expected and
// 12000 held, 3000 new ones make 15000 and an excess of 7000 is recorded; with 8000 or fewer held,
// a new epoch starts from the new bytes.
ByteCount bbrSender::UpdateAckAggregationBytes(Time now, ByteCount newlyAcked) {
  ByteCount expected = BytesFromBandwidth(Bandwidth(std::max<int64_t>(maxBandwidth_.GetBest(), 0)),
                                          now - aggregationEpochStartTime_);
  if (aggregationEpochBytes_ <= expected) {
    aggregationEpochBytes_ = newlyAcked;
    aggregationEpochStartTime_ = now;
    return 0;
  }
  aggregationEpochBytes_ += newlyAcked;
  maxAckHeight_.Update(aggregationEpochBytes_ - expected, roundTripCount_);
  return aggregationEpochBytes_ - expected;
}

// Gain times bandwidth times minimum RTT. An estimate of 2000000 bytes per second and 40 ms make
// 80000 bytes, so gain 2 gives 160000. With no estimate yet the result is the minimum window, and
// a product of 0 falls back to the initial window.
ByteCount bbrSender::GetTargetCongestionWindow(double gain) const {
  Duration rtt = minRtt_ > 0 ? minRtt_ : kDefaultRtt;
  Bandwidth bw = BandwidthEstimate();
  if (bw == kInfiniteBandwidth) return MinCongestionWindow();
  ByteCount bdp = BytesFromBandwidth(bw, rtt);
  ByteCount target = ScaleBytes(bdp, gain);
  if (target == 0) target = ScaleBytes(initialCongestionWindow_, gain);
  return std::max(target, MinCongestionWindow());
}

// Startup is over once the estimate fails to grow by 25% in numStartupRtts_ checks running. From
// 1000, a value of 1250 becomes the new mark and clears the count; 1200 counts as a miss and the
// mark stays at 1000. An app-limited sample neither counts nor clears.
void bbrSender::CheckIfFullBandwidthReached() {
  if (lastSampleIsAppLimited_) return;
  Bandwidth target = ScaleBandwidth(bandwidthAtLastRound_, 1.25);
  Bandwidth bw = BandwidthEstimate();
  if (bw >= target) {
    bandwidthAtLastRound_ = bw;
    roundsWithoutBandwidthGain_ = 0;
    return;
  }
  if (++roundsWithoutBandwidthGain_ >= numStartupRtts_) isAtFullBandwidth_ = true;
}

void bbrSender::MaybeExitStartupOrDrain(Time now) {
  if (mode_ == bbrMode::STARTUP && isAtFullBandwidth_) {
    mode_ = bbrMode::DRAIN;
    pacingGain_ = drainGain_;
    congestionWindowGain_ = highCwndGain_;
  }
  // Tested right after the switch above, so STARTUP can pass through DRAIN within one call when
  // little is in flight.
  if (mode_ == bbrMode::DRAIN && bytesInFlight_ <= GetTargetCongestionWindow(1.0)) EnterProbeBandwidthMode(now);
}

void bbrSender::EnterProbeBandwidthMode(Time now) {
  mode_ = bbrMode::PROBE_BW;
  congestionWindowGain_ = congestionWindowGainConst_;
  // Never start in the 0.75 phase: it would drain a queue that is not there.
  int offset = int((RandomUint64() >> 1) % 7);
  // Maps 0 to 0 and 1 through 6 to 2 through 7, which leaves out index 1.
  cycleCurrentOffset_ = offset == 0 ? 0 : offset + 1;
  lastCycleStart_ = now;
  pacingGain_ = kPacingGain[cycleCurrentOffset_];
}

void bbrSender::UpdateGainCyclePhase(Time now, ByteCount priorInFlight, bool hasLosses) {
  Duration rtt = minRtt_ > 0 ? minRtt_ : kDefaultRtt;
  bool advance = now - lastCycleStart_ > rtt;
  // The 1.25 phase outlasts its RTT until that much is really in flight, unless losses show that
  // the path is full.
  if (pacingGain_ > 1.0 && !hasLosses && priorInFlight < GetTargetCongestionWindow(pacingGain_)) advance = false;
  // The 0.75 phase may end before its RTT is over, as soon as the bytes in flight are down to the
  // plain target.
  if (pacingGain_ < 1.0 && bytesInFlight_ <= GetTargetCongestionWindow(1.0)) advance = true;
  if (!advance) return;
  cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % 8;
  lastCycleStart_ = now;
  pacingGain_ = kPacingGain[cycleCurrentOffset_];
}

// Holds the window at its minimum so that queues empty and a fresh minimum RTT can be seen. It
// runs in two steps: wait until little is in flight, then stay for kProbeRttTime and at least one
// round start.
void bbrSender::MaybeEnterOrExitProbeRtt(Time now, bool isRoundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence_ && mode_ != bbrMode::PROBE_RTT) {
    mode_ = bbrMode::PROBE_RTT;
    pacingGain_ = 1.0;
    exitProbeRttAt_ = 0;
  }
  if (mode_ == bbrMode::PROBE_RTT) {
    // The small window limits the rate here, so packets sent now are marked app-limited and cannot
    // pass for the path's capacity.
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == 0) {
      // With 1200-byte datagrams the timer starts below 6000 bytes: the window of 4800 plus one
      // datagram.
      if (bytesInFlight_ < MinCongestionWindow() + maxDatagramSize_) {
        exitProbeRttAt_ = now + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      if (isRoundStart) probeRttRoundPassed_ = true;
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Renewed even if no lower RTT was found; otherwise the old stamp would send the
        // connection straight back into PROBE_RTT.
        minRttTimestamp_ = now;
        if (isAtFullBandwidth_) {
          EnterProbeBandwidthMode(now);
        } else {
          mode_ = bbrMode::STARTUP;
          pacingGain_ = highGain_;
          congestionWindowGain_ = highCwndGain_;
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

void bbrSender::CalculateCongestionWindow(ByteCount ackedBytes) {
  // The window is left as it was, so the sender resumes from it after PROBE_RTT.
  if (mode_ == bbrMode::PROBE_RTT) return;
  ByteCount target = GetTargetCongestionWindow(congestionWindowGain_);
  // Room for aggregated acks, so that sending does not stall while the receiver holds them back.
  if (isAtFullBandwidth_) target += maxAckHeight_.GetBest();
  // At full bandwidth the window drops to the target at once but grows only by the bytes
  // acknowledged: from 100000 with a target of 90000 it becomes 90000. Before that it only grows,
  // while below the target or until the first initial window's worth is acknowledged.
  if (isAtFullBandwidth_)
    congestionWindow_ = std::min(target, congestionWindow_ + ackedBytes);
  else if (congestionWindow_ < target || sampler_.totalBytesAcked < initialCongestionWindow_)
    congestionWindow_ += ackedBytes;
  congestionWindow_ = std::min(std::max(congestionWindow_, MinCongestionWindow()), MaxCongestionWindow());
}

// Takes lost bytes off and, in GROWTH, adds acknowledged ones: 60000 with 5000 lost and 3000
// acknowledged becomes 58000 in GROWTH and 55000 in CONSERVATION. It does not go below the bytes
// in flight plus those just acknowledged, nor below the minimum window.
void bbrSender::CalculateRecoveryWindow(ByteCount ackedBytes, ByteCount lostBytes) {
  if (!InRecovery()) return;
  if (recoveryWindow_ == 0) {
    recoveryWindow_ = bytesInFlight_ + ackedBytes;
  } else {
    // The comparison keeps the signed window from turning negative when more was lost than it
    // holds.
    recoveryWindow_ = recoveryWindow_ >= lostBytes ? recoveryWindow_ - lostBytes : maxDatagramSize_;
    if (recoveryState_ == bbrRecoveryState::GROWTH) recoveryWindow_ += ackedBytes;
    recoveryWindow_ = std::max(recoveryWindow_, bytesInFlight_ + ackedBytes);
  }
  recoveryWindow_ = std::max(recoveryWindow_, MinCongestionWindow());
}

void bbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize_) DecreasedMaxDatagramSize(maxDatagramSize_, size);
  // Must run before maxDatagramSize_ changes, as the minimum is computed from the old size. A
  // window of 4800 at 1200 bytes becomes 5600 at 1400.
  if (congestionWindow_ == MinCongestionWindow()) congestionWindow_ = 4 * size;
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace krav::transport::quic::congestion::v1
