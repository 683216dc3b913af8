/*
 * Estimates the path's bandwidth and minimum round-trip time from acks and derives a congestion
 * window and a pacing rate from the two. Packets are recorded in the sampler and the pacer as they
 * are sent; the handler for a batch of acks and losses then does the main work. It settles round
 * and recovery state first, then the estimates, then the mode, and last the pacing rate and
 * windows, so each step reads what earlier ones stored. A named profile sets the gains and
 * switches. The pacer is given a callback for its rate, so a new rate need not be pushed to it.
 */
#include "transport/quic/congestion/bbr_v2.hpp"

#include <algorithm>

namespace krav::transport::quic::congestion::v2 {

namespace {

// The rows below fill this by position, so a field added or moved here has to change in each row
// too, and applyProfile has to copy it.
struct Profile {
  std::string_view name;
  double highGain, highCwndGain, congestionWindowGainConstant;
  uint64_t numStartupRtts;
  bool drainToTarget, detectOvershooting;
  uint8_t lossMultiplier;
  bool ackAggregationInStartup, expireAggregationInStartup, overestimateAvoidance, reduceExtraAcked;
};

// The first row also serves names that match none, so it has to stay first.
constexpr Profile kProfiles[] = {
    {"standard", 2.885, 2.0, 2.0, 3, false, false, 2, false, false, false, false},
    {"aggressive", 3.0, 2.25, 2.5, 4, false, false, 2, true, true, false, false},
    {"conservative", 2.25, 1.75, 1.75, 2, true, true, 1, false, false, true, true},
};

}  // namespace

// The pacer is given this as its callback context, so the object has to stay at one address. The
// minimum window is four datagrams, 5,120 bytes at 1,280 each.
bbrSender::bbrSender(ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
                     ByteCount initialMaxCongestionWindow, std::string_view profile)
    : pacer_(Pacer::kBbr2, &bbrSender::PacerSource, this, 12800), congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow), maxCongestionWindow_(initialMaxCongestionWindow),
      minCongestionWindow_(4 * initialMaxDatagramSize), recoveryWindow_(initialMaxCongestionWindow),
      cwndToCalculateMinPacingRate_(initialCongestionWindow), maxDatagramSize_(initialMaxDatagramSize) {
  applyProfile("standard");
  applyProfile(profile);
  // applyProfile stores the gains without putting them in force, so the STARTUP pair is activated
  // here, once the profile is known.
  pacingGain_ = highGain_;
  congestionWindowGain_ = highCwndGain_;
}

std::unique_ptr<bbrSender> newBbrSender(ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
                                        ByteCount initialMaxCongestionWindow, std::string_view profile) {
  return std::make_unique<bbrSender>(initialMaxDatagramSize, initialCongestionWindow, initialMaxCongestionWindow,
                                     profile);
}

// Names match in exact case. An unknown one gets the standard values, while profile_ still keeps
// the text as given.
void bbrSender::applyProfile(std::string_view text) {
  profile_ = std::string(text);
  const Profile* p = &kProfiles[0];
  for (const auto& candidate : kProfiles)
    if (candidate.name == text) p = &candidate;
  highGain_ = p->highGain;
  highCwndGain_ = p->highCwndGain;
  // The inverse of the STARTUP gain removes the queue about as fast as it was built: 2.885 gives
  // about 0.347.
  drainGain_ = 1.0 / highGain_;
  congestionWindowGainConstant_ = p->congestionWindowGainConstant;
  numStartupRtts_ = p->numStartupRtts;
  drainToTarget_ = p->drainToTarget;
  detectOvershooting_ = p->detectOvershooting;
  bytesLostMultiplierWhileDetectingOvershooting_ = p->lossMultiplier;
  enableAckAggregationDuringStartup_ = p->ackAggregationInStartup;
  expireAckAggregationInStartup_ = p->expireAggregationInStartup;
  if (p->overestimateAvoidance) sampler_.EnableOverestimateAvoidance();
  sampler_.maxAckHeightTracker.reduceExtraAckedOnBandwidthIncrease = p->reduceExtraAcked;
}

int64_t bbrSender::PacerSource(const void* self) { return static_cast<const bbrSender*>(self)->bandwidthForPacer(); }

// Zero means not measured: the sender's own minimum comes first, then the connection's, then a
// default, so callers can divide by the result.
Duration bbrSender::getMinRtt() const {
  if (minRtt_ != 0) return minRtt_;
  if (rttStats_ && rttStats_->minRtt != 0) return rttStats_->minRtt;
  return kDefaultRtt;
}

// Bandwidth times minimum RTT, times the gain: 10 Mbit/s and 40 ms make 50,000 bytes, and a gain
// of 2 makes 100,000. Before the first bandwidth sample the product is 0, and the initial window
// stands in for it.
ByteCount bbrSender::getTargetCongestionWindow(double gain) const {
  ByteCount bdp = BytesFromBandwidth(maxBandwidth_.GetBest(), getMinRtt());
  ByteCount target = ScaleBytes(bdp, gain);
  if (target == 0) target = ScaleBytes(initialCongestionWindow_, gain);
  return std::max(target, minCongestionWindow_);
}

// Until a rate has been computed, one initial window per RTT times the STARTUP gain is used:
// 40,960 bytes over 100 ms at 2.885 give about 9.45 Mbit/s.
Bandwidth bbrSender::PacingRate() const {
  if (pacingRate_ != 0) return pacingRate_;
  return ScaleBandwidth(BandwidthFromDelta(initialCongestionWindow_, getMinRtt()), highGain_);
}

int64_t bbrSender::bandwidthForPacer() const {
  // Bandwidth counts bits and the pacer bytes, hence the eighth. The cap comes before the cast
  // because converting an out-of-range double to an integer is undefined.
  double v = double(PacingRate()) * 0.125;
  int64_t rate = v >= 9.2e18 ? kMaxByteCount : int64_t(v);
  return std::max(rate, kMinPacerRate);
}

// PROBE_RTT wins over recovery. It only overrides the result; congestionWindow_ stays as it was,
// so the full window is back as soon as the mode ends.
ByteCount bbrSender::GetCongestionWindow() {
  if (mode_ == bbrMode::PROBE_RTT) return minCongestionWindow_;
  if (InRecovery()) return std::min(congestionWindow_, recoveryWindow_);
  return congestionWindow_;
}

void bbrSender::OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                             bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  lastSentPacket_ = packetNumber;
  bytesInFlight_ = bytesInFlight;
  // Sending into an empty pipe keeps the next congestion event from entering PROBE_RTT, even if
  // the minimum RTT has expired by then.
  if (bytesInFlight == 0) exitingQuiescence_ = true;
  sampler_.OnPacketSent(sentTime, packetNumber, bytes, bytesInFlight, isRetransmittable);
}

void bbrSender::OnCongestionEventEx(ByteCount priorInFlight, Time eventTime, std::span<const AckedPacketInfo> acked,
                                    std::span<const LostPacketInfo> lost) {
  // The sampler keeps running totals. Both are read before it runs, so that the differences
  // afterwards give the bytes acked and lost in this event alone.
  ByteCount totalBytesAckedBefore = sampler_.totalBytesAcked;
  ByteCount totalBytesLostBefore = sampler_.totalBytesLost;
  bool isRoundStart = false, minRttExpired = false;

  // With less than one bandwidth-delay product in flight the application, not the path, sets the
  // rate, and the sampler is told so before it handles this event.
  if (priorInFlight < getTargetCongestionWindow(1.0)) sampler_.OnAppLimited();
  ByteCount inFlight = priorInFlight;
  for (const auto& a : acked) inFlight -= a.bytesAcked;
  for (const auto& l : lost) inFlight -= l.bytesLost;
  bytesInFlight_ = std::max<ByteCount>(inFlight, 0);

  bool hasLosses = !lost.empty();
  if (!acked.empty()) {
    PacketNumber last = acked.back().packetNumber;
    // A round ends when a packet sent after the marker is acked. With the marker at 100 and 140
    // sent last, an ack of 101 starts a round and moves the marker to 140.
    if (currentRoundTripEnd_ == kInvalidPacketNumber || currentRoundTripEnd_ < last) {
      roundTripCount_++;
      currentRoundTripEnd_ = lastSentPacket_;
      isRoundStart = true;
    }
    // Recovery only once the pipe is known to be full: losses in STARTUP
    // are its own probing.
    if (isAtFullBandwidth_) {
      // Every event with losses moves the goal to the newest packet sent, so recovery ends only on
      // an ack beyond it in an event without losses.
      if (hasLosses) endRecoveryAt_ = lastSentPacket_;
      switch (recoveryState_) {
        case bbrRecoveryState::NOT_IN_RECOVERY:
          if (hasLosses) {
            recoveryState_ = bbrRecoveryState::CONSERVATION;
            // Zero asks calculateRecoveryWindow, later in this same event, to seed the window from
            // the bytes in flight.
            recoveryWindow_ = 0;
            // Restarting the round here makes CONSERVATION last a whole round trip instead of the
            // rest of the current one.
            currentRoundTripEnd_ = lastSentPacket_;
          }
          break;
        case bbrRecoveryState::CONSERVATION:
          if (isRoundStart) recoveryState_ = bbrRecoveryState::GROWTH;
          [[fallthrough]];
        case bbrRecoveryState::GROWTH:
          if (!hasLosses && last > endRecoveryAt_) recoveryState_ = bbrRecoveryState::NOT_IN_RECOVERY;
          break;
      }
    }
  }

  congestionEventSample sample = sampler_.OnCongestionEvent(eventTime, acked, lost, maxBandwidth_.GetBest(),
                                                            kInfiniteBandwidth, roundTripCount_);
  if (sample.lastPacketSendState.isValid) {
    lastSampleIsAppLimited_ = sample.lastPacketSendState.isAppLimited;
    if (!lastSampleIsAppLimited_) hasNoAppLimitedSample_ = true;
  }
  // An app-limited sample shows only what was offered, so it counts just when it beats the current
  // maximum.
  if (sampler_.totalBytesAcked != totalBytesAckedBefore &&
      (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > maxBandwidth_.GetBest()))
    maxBandwidth_.Update(sample.sampleMaxBandwidth, roundTripCount_);
  if (sample.sampleRtt != kInfiniteRtt) {
    // An expired minimum is replaced by the current sample even if that is larger, so a path that
    // became slower is noticed. The flag also triggers PROBE_RTT below.
    minRttExpired = minRtt_ != 0 && eventTime > minRttTimestamp_ + kMinRttExpiry;
    if (minRttExpired || sample.sampleRtt < minRtt_ || minRtt_ == 0) {
      minRtt_ = sample.sampleRtt;
      minRttTimestamp_ = eventTime;
    }
  }

  ByteCount bytesLost = sampler_.totalBytesLost - totalBytesLostBefore;
  if (hasLosses) {
    numLossEventsInRound_++;
    bytesLostInRound_ += bytesLost;
  }
  // Runs before the mode changes below, so a cycle entered in this event is first advanced by the
  // next one.
  if (mode_ == bbrMode::PROBE_BW) updateGainCyclePhase(eventTime, priorInFlight, hasLosses);
  // Has to come before maybeExitStartupOrDrain, which acts on isAtFullBandwidth_ in the same
  // event.
  if (isRoundStart && !isAtFullBandwidth_) checkIfFullBandwidthReached(sample.lastPacketSendState);
  maybeExitStartupOrDrain(eventTime);
  maybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);

  ByteCount bytesAcked = sampler_.totalBytesAcked - totalBytesAckedBefore;
  calculatePacingRate(bytesLost);
  calculateCongestionWindow(bytesAcked, sample.extraAcked);
  calculateRecoveryWindow(bytesAcked, bytesLost);

  if (!acked.empty())
    sampler_.RemoveObsoletePackets(acked.back().packetNumber - 2);
  else if (!lost.empty())
    sampler_.RemoveObsoletePackets(lost.back().packetNumber + 1);
  // Cleared only now because checkIfFullBandwidthReached, which runs on round starts, needs the
  // losses of the round that just ended.
  if (isRoundStart) {
    numLossEventsInRound_ = 0;
    bytesLostInRound_ = 0;
  }
}

// A phase normally lasts one minimum RTT. The probing phase is held longer until the higher gain
// has filled the pipe or caused loss, and the draining phase ends early once one bandwidth-delay
// product is left in flight.
void bbrSender::updateGainCyclePhase(Time now, ByteCount priorInFlight, bool hasLosses) {
  bool advance = now > lastCycleStart_ + getMinRtt();
  if (pacingGain_ > 1.0 && !hasLosses && priorInFlight < getTargetCongestionWindow(pacingGain_)) advance = false;
  if (pacingGain_ < 1.0 && bytesInFlight_ <= getTargetCongestionWindow(1.0)) advance = true;
  if (!advance) return;
  // Offset and start time move on even if the drain check below returns early; the low gain then
  // carries over into the following phases until the queue is gone.
  cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % 8;
  lastCycleStart_ = now;
  // Drain to target: stay below 1 until the queue the 1.25 phase built is gone.
  if (drainToTarget_ && pacingGain_ < 1.0 && kPacingGain[cycleCurrentOffset_] == 1.0 &&
      bytesInFlight_ > getTargetCongestionWindow(1.0))
    return;
  pacingGain_ = kPacingGain[cycleCurrentOffset_];
}

// Each round has to raise the bandwidth by a quarter: after 10 Mbit/s, 12.5 is needed. The
// standard profile gives up after three rounds short of that mark, while app-limited rounds count
// neither way. Nothing here clears isAtFullBandwidth_ once it is set.
void bbrSender::checkIfFullBandwidthReached(const SendTimeState& lastPacketSendState) {
  if (lastSampleIsAppLimited_) return;
  Bandwidth target = ScaleBandwidth(bandwidthAtLastRound_, 1.25);
  if (maxBandwidth_.GetBest() >= target) {
    bandwidthAtLastRound_ = maxBandwidth_.GetBest();
    roundsWithoutBandwidthGain_ = 0;
    if (expireAckAggregationInStartup_) sampler_.maxAckHeightTracker.Reset(0, roundTripCount_);
    return;
  }
  roundsWithoutBandwidthGain_++;
  if (roundsWithoutBandwidthGain_ >= numStartupRtts_) {
    isAtFullBandwidth_ = true;
    return;
  }
  const SendTimeState& s = lastPacketSendState;
  // Heavy loss ends STARTUP sooner: at least eight loss events in the round and over 2% of the
  // bytes in flight, so more than 20,000 of 1,000,000.
  if (numLossEventsInRound_ >= kMinLossEventsToExitStartup && s.isValid && s.bytesInFlight > 0 &&
      bytesLostInRound_ > 0 && bytesLostInRound_ > ByteCount(kStartupLossThreshold * double(s.bytesInFlight)))
    isAtFullBandwidth_ = true;
}

// Two separate tests, so one event can pass from STARTUP through DRAIN to PROBE_BW if little is in
// flight. The window gain stays high in DRAIN, leaving the slower pacing to empty the queue.
void bbrSender::maybeExitStartupOrDrain(Time now) {
  if (mode_ == bbrMode::STARTUP && isAtFullBandwidth_) {
    mode_ = bbrMode::DRAIN;
    pacingGain_ = drainGain_;
    congestionWindowGain_ = highCwndGain_;
  }
  if (mode_ == bbrMode::DRAIN && bytesInFlight_ <= getTargetCongestionWindow(1.0)) enterProbeBandwidthMode(now);
}

void bbrSender::enterProbeBandwidthMode(Time now) {
  mode_ = bbrMode::PROBE_BW;
  congestionWindowGain_ = congestionWindowGainConstant_;
  // Never start in the 0.75 phase.
  int offset = int(RandomUint64() % 10000 % 7);
  // The draw is 0 to 6; 0 stays and 1 to 6 become 2 to 7, which skips index 1. Random starts keep
  // flows on one link from probing in step.
  cycleCurrentOffset_ = offset == 0 ? 0 : offset + 1;
  lastCycleStart_ = now;
  pacingGain_ = kPacingGain[cycleCurrentOffset_];
}

void bbrSender::maybeEnterOrExitProbeRtt(Time now, bool isRoundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence_ && mode_ != bbrMode::PROBE_RTT) {
    mode_ = bbrMode::PROBE_RTT;
    pacingGain_ = 1.0;
    // Zero means the countdown has not begun. It starts only when the bytes in flight have fallen
    // near the minimum window.
    exitProbeRttAt_ = 0;
  }
  if (mode_ == bbrMode::PROBE_RTT) {
    // The tiny window holds the rate down here, so these samples must not pass for the path's
    // bandwidth.
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == 0) {
      if (bytesInFlight_ < minCongestionWindow_ + kProbeRttInFlightExtra) {
        exitProbeRttAt_ = now + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      // Leaving takes both the 200 ms and a round started after the countdown was set, so at least
      // one sample reflects the emptied pipe.
      if (isRoundStart) probeRttRoundPassed_ = true;
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Restamped even if no lower sample came; otherwise the old stamp would count as expired
        // and send the sender straight back here.
        minRttTimestamp_ = now;
        if (isAtFullBandwidth_) {
          enterProbeBandwidthMode(now);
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

// At full bandwidth the rate follows the target both ways. Before that it only rises, so a weak
// early sample can't slow STARTUP; the overshoot check is the one exception.
void bbrSender::calculatePacingRate(ByteCount bytesLost) {
  Bandwidth best = maxBandwidth_.GetBest();
  if (best == 0) return;
  Bandwidth target = ScaleBandwidth(best, pacingGain_);
  if (isAtFullBandwidth_) {
    pacingRate_ = target;
    return;
  }
  Duration statsMinRtt = rttStats_ ? rttStats_->minRtt : 0;
  if (pacingRate_ == 0 && statsMinRtt != 0) {
    pacingRate_ = BandwidthFromDelta(initialCongestionWindow_, statsMinRtt);
    return;
  }
  if (detectOvershooting_) {
    bytesLostWhileDetectingOvershooting_ += bytesLost;
    if (pacingRate_ > target && bytesLostWhileDetectingOvershooting_ > 0 &&
        (hasNoAppLimitedSample_ ||
         bytesLostWhileDetectingOvershooting_ * bytesLostMultiplierWhileDetectingOvershooting_ >
             initialCongestionWindow_) &&
        statsMinRtt != 0) {
      // Cuts the rate once, to no less than the scaled initial window per minimum RTT, then
      // switches the check off.
      pacingRate_ = std::max(target, BandwidthFromDelta(cwndToCalculateMinPacingRate_, statsMinRtt));
      bytesLostWhileDetectingOvershooting_ = 0;
      detectOvershooting_ = false;
    }
  }
  pacingRate_ = std::max(pacingRate_, target);
}

void bbrSender::calculateCongestionWindow(ByteCount bytesAcked, ByteCount excessAcked) {
  if (mode_ == bbrMode::PROBE_RTT) return;
  ByteCount target = getTargetCongestionWindow(congestionWindowGain_);
  // Acks that arrive in bursts would leave the sender idle between them, so the window gets room
  // for the extra bytes.
  if (isAtFullBandwidth_)
    target += sampler_.maxAckHeightTracker.Get();
  else if (enableAckAggregationDuringStartup_)
    target += excessAcked;
  // At full bandwidth the window grows by the acked bytes but drops to the target at once. Before
  // that it never shrinks here, and it grows regardless of the target until one initial window has
  // been acked.
  if (isAtFullBandwidth_)
    congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
  else if (congestionWindow_ < target || sampler_.totalBytesAcked < initialCongestionWindow_)
    congestionWindow_ += bytesAcked;
  congestionWindow_ = std::min(std::max(congestionWindow_, minCongestionWindow_), maxCongestionWindow_);
}

// With a window of 50,000, 5,000 lost, 10,000 acked and 30,000 in flight, CONSERVATION gives
// 45,000 and GROWTH 55,000. The result never falls below bytes in flight plus acked, so each
// delivered byte lets another out.
void bbrSender::calculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost) {
  if (!InRecovery()) return;
  if (recoveryWindow_ == 0) {
    recoveryWindow_ = bytesInFlight_ + bytesAcked;
  } else {
    recoveryWindow_ = recoveryWindow_ >= bytesLost ? recoveryWindow_ - bytesLost : maxDatagramSize_;
    if (recoveryState_ == bbrRecoveryState::GROWTH) recoveryWindow_ += bytesAcked;
    recoveryWindow_ = std::max(recoveryWindow_, bytesInFlight_ + bytesAcked);
  }
  recoveryWindow_ = std::max(recoveryWindow_, minCongestionWindow_);
}

void bbrSender::rescalePacketSizedWindows(ByteCount size) {
  ByteCount old = maxDatagramSize_;
  maxDatagramSize_ = size;
  if (size != old && old > 0) {
    // Multiplying before dividing keeps the packet count: 40,960 bytes at 1,280 become 44,800 at
    // 1,400, still 32 packets.
    initialCongestionWindow_ = size * initialCongestionWindow_ / old;
    maxCongestionWindow_ = size * maxCongestionWindow_ / old;
    cwndToCalculateMinPacingRate_ = size * cwndToCalculateMinPacingRate_ / old;
  }
  minCongestionWindow_ = 4 * size;
}

void bbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize_) DecreasedMaxDatagramSize(maxDatagramSize_, size);
  // Saved before rescaling, because a window equal to the old minimum or initial value has to move
  // to the new one instead of just being clamped.
  ByteCount oldMin = minCongestionWindow_, oldInitial = initialCongestionWindow_;
  rescalePacketSizedWindows(size);
  auto clamp = [this](ByteCount w) { return std::min(std::max(w, minCongestionWindow_), maxCongestionWindow_); };
  if (congestionWindow_ == oldMin)
    congestionWindow_ = minCongestionWindow_;
  else if (congestionWindow_ == oldInitial)
    congestionWindow_ = initialCongestionWindow_;
  else
    congestionWindow_ = clamp(congestionWindow_);
  recoveryWindow_ = clamp(recoveryWindow_);
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace krav::transport::quic::congestion::v2
