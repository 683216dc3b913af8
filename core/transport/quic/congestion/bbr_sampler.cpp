/*
 * Turns sent, acknowledged and lost packets into delivery-rate samples and an estimate of ack
 * aggregation. Sending stores a snapshot of the running byte totals under the packet number; an
 * acknowledgement looks that record up and compares the totals then and now over a send interval
 * and an ack interval, keeping the lower rate. OnCongestionEvent runs the losses first, then the
 * acknowledgements, then onAckEventEnd, which gives the event's newly acknowledged bytes to the
 * aggregation tracker. With overestimate avoidance on, a tracker result of 0 also queues a new
 * candidate start for later ack intervals.
 */
#include "transport/quic/congestion/bbr_sampler.hpp"

#include <algorithm>
#include <cmath>

namespace krav::transport::quic::congestion::v2 {

// Keeps the two latest distinct ack times. A second update at the same time only raises the total:
// after (10, 1000), an update (10, 2500) leaves one point, and (20, 4000) then shifts it into the
// older slot. A time that runs backwards pulls the newest point back instead of adding one.
void RecentAckPoints::Update(Time t, ByteCount total) {
  if (t < ackPoints[1].ackTime) {
    ackPoints[1].ackTime = t;
  } else if (t > ackPoints[1].ackTime) {
    ackPoints[0] = ackPoints[1];
    ackPoints[1].ackTime = t;
  }
  ackPoints[1].totalBytesAcked = total;
}

// Returns the bytes acknowledged beyond what bw would have delivered since the epoch began, or 0
// when this ack opens a new epoch. With threshold 1, 3000 bytes held, 2000 expected and 1500 new,
// the epoch grows to 4500 and the excess is 2500.
ByteCount MaxAckHeightTracker::Update(Bandwidth bw, bool isNewMaxBandwidth, uint64_t roundTripCount, Time ackTime,
                                      ByteCount bytesAcked) {
  if (reduceExtraAckedOnBandwidthIncrease && isNewMaxBandwidth) {
    // Aggregation measured against the old, lower bandwidth overstates
    // itself: measure the kept events again at the new one.
    extraAckedEvent best[3] = {maxAckHeightFilter.GetBest(), maxAckHeightFilter.GetSecondBest(),
                               maxAckHeightFilter.GetThirdBest()};
    maxAckHeightFilter.Clear();
    for (auto e : best) {
      // An event of 5000 bytes keeps an excess of 1000 if the new bandwidth explains 4000 of them,
      // and is dropped if it explains 5000 or more.
      ByteCount expected = BytesFromBandwidth(bw, e.timeDelta);
      if (expected < e.bytesAcked) {
        e.extraAcked = e.bytesAcked - expected;
        maxAckHeightFilter.Update(e, e.round);
      }
    }
  }
  // A start time of 0 means no epoch is open yet, so the first ack has nothing to be compared
  // with.
  if (aggregationEpochStartTime == 0) {
    aggregationEpochBytes = bytesAcked;
    aggregationEpochStartTime = ackTime;
    return 0;
  }
  Duration delta = ackTime - aggregationEpochStartTime;
  ByteCount expected = BytesFromBandwidth(bw, delta);
  // The test uses the bytes held before this ack. At threshold 2.0 with 1000 expected, an epoch
  // holding 1800 ends here and one holding 2100 goes on. As the threshold is at least 1, an epoch
  // that goes on has a positive excess, so a result of 0 means a new epoch.
  if (double(aggregationEpochBytes) <= std::floor(double(expected) * ackAggregationBandwidthThreshold)) {
    aggregationEpochBytes = bytesAcked;
    aggregationEpochStartTime = ackTime;
    return 0;
  }
  aggregationEpochBytes += bytesAcked;
  ByteCount extra = aggregationEpochBytes - expected;
  maxAckHeightFilter.Update({extra, aggregationEpochBytes, delta, 0}, roundTripCount);
  return extra;
}

// bytesInFlight leaves this packet out, which is why 0 marks the end of an idle period and the
// record adds bytes to it. Packets that are not retransmittable only move lastSentPacket and get
// no record.
void bandwidthSampler::OnPacketSent(Time sentTime, PacketNumber n, ByteCount bytes, ByteCount bytesInFlight,
                                    bool retransmittable) {
  lastSentPacket = n;
  if (!retransmittable) return;
  totalBytesSent += bytes;
  if (bytesInFlight == 0) {
    // Leaving quiescence: the next interval starts with this packet.
    lastAckedPacketAckTime = sentTime;
    if (overestimateAvoidance) {
      recentAckPoints.Clear();
      recentAckPoints.Update(sentTime, totalBytesAcked);
      a0Candidates.Clear();
      a0Candidates.PushBack(recentAckPoints.MostRecentPoint());
    }
    // The total already includes this packet, so its own send interval is empty: its send rate
    // stays infinite and the ack rate decides the sample.
    totalBytesSentAtLastAckedPacket = totalBytesSent;
    lastAckedPacketSentTime = sentTime;
  }
  connectionStateMap.Emplace(
      n, {sentTime, bytes, totalBytesSentAtLastAckedPacket, lastAckedPacketSentTime, lastAckedPacketAckTime,
          {true, isAppLimited, totalBytesSent, totalBytesAcked, totalBytesLost, bytesInFlight + bytes}});
}

congestionEventSample bandwidthSampler::OnCongestionEvent(Time ackTime, std::span<const AckedPacketInfo> acked,
                                                          std::span<const LostPacketInfo> lost,
                                                          Bandwidth maxBandwidth, Bandwidth upperBound,
                                                          uint64_t roundTripCount) {
  congestionEventSample out;
  SendTimeState lastLostState, lastAckedState;
  for (const auto& l : lost) {
    SendTimeState s = OnPacketLost(l.packetNumber, l.bytesLost);
    if (s.isValid) lastLostState = s;
  }
  // Without acknowledgements there is no rate to measure: sampleRtt stays infinite and the
  // aggregation epoch is left alone.
  if (acked.empty()) {
    out.lastPacketSendState = lastLostState;
    return out;
  }
  for (const auto& a : acked) {
    packetSample s = onPacketAcknowledged(ackTime, a.packetNumber);
    // An invalid sample means no record or no usable interval; the packet's bytes may still have
    // been added to totalBytesAcked.
    if (!s.stateAtSend.isValid) continue;
    lastAckedState = s.stateAtSend;
    if (s.rtt != 0) out.sampleRtt = std::min(out.sampleRtt, s.rtt);
    // The app-limited flag must come from the same packet as the maximum, not from the last one
    // acknowledged.
    if (s.bandwidth > out.sampleMaxBandwidth) {
      out.sampleMaxBandwidth = s.bandwidth;
      out.sampleIsAppLimited = s.stateAtSend.isAppLimited;
    }
  }
  // The state reported is that of the higher packet number, taken from the end of each span. With
  // losses ending at 12 and acknowledgements at 15, packet 15's state is used.
  if (!lastLostState.isValid)
    out.lastPacketSendState = lastAckedState;
  else if (!lastAckedState.isValid)
    out.lastPacketSendState = lastLostState;
  else
    out.lastPacketSendState =
        lost.back().packetNumber > acked.back().packetNumber ? lastLostState : lastAckedState;
  bool isNewMaxBandwidth = out.sampleMaxBandwidth > maxBandwidth;
  // The tracker gets the larger of the old maximum and the new sample, capped: 8 and 10 under a
  // bound of 9 give 9.
  out.extraAcked = onAckEventEnd(std::min(upperBound, std::max(maxBandwidth, out.sampleMaxBandwidth)),
                                 isNewMaxBandwidth, roundTripCount);
  return out;
}

// The bytes count as lost even if the packet has no record. The returned state is the send-time
// snapshot, so its totalBytesLost leaves this loss out.
SendTimeState bandwidthSampler::OnPacketLost(PacketNumber n, ByteCount bytes) {
  totalBytesLost += bytes;
  const connectionStateOnSentPacket* r = connectionStateMap.getEntryWraper(n);
  if (!r) return {};
  SendTimeState s = r->sendTimeState;
  s.isValid = true;
  return s;
}

// The sample is the lower of two rates. If 10000 bytes were sent over 20 ms and 12000 acknowledged
// over 30 ms, the rates are 500 and 400 bytes per ms and the sample is 400. The counters move
// before any early return, so a packet without a usable interval still serves as reference for
// later ones.
packetSample bandwidthSampler::onPacketAcknowledged(Time ackTime, PacketNumber n) {
  lastAckedPacket = n;
  const connectionStateOnSentPacket* found = connectionStateMap.getEntryWraper(n);
  if (!found) return {};
  const connectionStateOnSentPacket& r = *found;
  totalBytesAcked += r.size;
  totalBytesSentAtLastAckedPacket = r.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime = r.sentTime;
  lastAckedPacketAckTime = ackTime;
  if (overestimateAvoidance) recentAckPoints.Update(ackTime, totalBytesAcked);
  if (isAppLimited && (endOfAppLimitedPhase == kInvalidPacketNumber || n > endOfAppLimitedPhase))
    isAppLimited = false;
  if (r.lastAckedPacketSentTime == 0) return {};
  Bandwidth sendRate = kInfiniteBandwidth;
  // Equal send times would divide by zero; leaving the rate infinite lets the ack rate win the
  // minimum.
  if (r.sentTime > r.lastAckedPacketSentTime)
    sendRate = BandwidthFromDelta(r.sendTimeState.totalBytesSent - r.totalBytesSentAtLastAckedPacket,
                                  r.sentTime - r.lastAckedPacketSentTime);
  ackPoint a0{r.lastAckedPacketAckTime, r.sendTimeState.totalBytesAcked};
  if (overestimateAvoidance) {
    ackPoint chosen;
    if (chooseA0Point(r.sendTimeState.totalBytesAcked, &chosen)) a0 = chosen;
  }
  if (ackTime - a0.ackTime <= 0) return {};
  Bandwidth ackRate = BandwidthFromDelta(totalBytesAcked - a0.totalBytesAcked, ackTime - a0.ackTime);
  packetSample s;
  s.bandwidth = std::min(sendRate, ackRate);
  s.rtt = ackTime - r.sentTime;
  s.stateAtSend = r.sendTimeState;
  s.stateAtSend.isValid = true;
  return s;
}

// Picks the candidate just before the first later one whose total exceeds the given total, or the
// last if none does. Totals 1000, 3000 and 6000 with 4000 asked for give 3000.
bool bandwidthSampler::chooseA0Point(ByteCount total, ackPoint* a0) {
  if (a0Candidates.Empty()) return false;
  if (a0Candidates.Len() == 1) {
    *a0 = a0Candidates.Front();
    return true;
  }
  for (size_t i = 1; i < a0Candidates.Len(); ++i) {
    if (a0Candidates.At(i).totalBytesAcked > total) {
      *a0 = a0Candidates.At(i - 1);
      // Only entries older than the chosen one go; it stays at the front for the next packet.
      for (size_t k = 0; k + 1 < i; ++k) a0Candidates.PopFront();
      return true;
    }
  }
  *a0 = a0Candidates.Back();
  while (a0Candidates.Len() > 1) a0Candidates.PopFront();
  return true;
}

ByteCount bandwidthSampler::onAckEventEnd(Bandwidth bw, bool isNewMaxBandwidth, uint64_t roundTripCount) {
  ByteCount newly = totalBytesAcked - totalBytesAckedAfterLastAckEvent;
  if (newly == 0) return 0;
  totalBytesAckedAfterLastAckEvent = totalBytesAcked;
  ByteCount extra = maxAckHeightTracker.Update(bw, isNewMaxBandwidth, roundTripCount, lastAckedPacketAckTime, newly);
  // The older point is queued because the newest one already belongs to the ack that opened the
  // new epoch.
  if (overestimateAvoidance && extra == 0) a0Candidates.PushBack(recentAckPoints.LessRecentPoint());
  return extra;
}

}  // namespace krav::transport::quic::congestion::v2
