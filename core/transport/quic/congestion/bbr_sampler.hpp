// The second BBR's delivery-rate sampler: per-packet counters at send
// time, send and ack rates over the interval since an earlier acked packet
// (the sample is the smaller), the ack-aggregation tracker, and, with
// overestimate avoidance, a queue of candidate interval starts.
#pragma once

#include "transport/quic/congestion/packet_queue.hpp"
#include "transport/quic/congestion/pacer.hpp"

namespace krav::transport::quic::congestion::v2 {

// Copy of the sampler's totals at the moment a packet was sent. totalBytesSent and bytesInFlight
// include the packet itself. isValid separates a real snapshot from the default value returned
// when nothing is known.
struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0, totalBytesAcked = 0, totalBytesLost = 0;
  ByteCount bytesInFlight = 0;
};

// Besides its own size and time, a packet remembers which acknowledged packet was the latest when
// it was sent. Those fields are the start of its send and ack intervals, so they must be stored at
// send time: the sampler's own copies move on with each ack.
struct connectionStateOnSentPacket {
  Time sentTime = 0;
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  Time lastAckedPacketSentTime = 0, lastAckedPacketAckTime = 0;
  SendTimeState sendTimeState;
};

struct ackPoint {
  Time ackTime = 0;
  ByteCount totalBytesAcked = 0;
};

struct RecentAckPoints {
  ackPoint ackPoints[2];
  void Update(Time t, ByteCount total);
  void Clear() { ackPoints[0] = ackPoints[1] = {}; }
  const ackPoint& MostRecentPoint() const { return ackPoints[1]; }
  // A total of 0 marks the older slot as unfilled, as after Clear; the newest point then stands in
  // for it.
  const ackPoint& LessRecentPoint() const { return ackPoints[0].totalBytesAcked != 0 ? ackPoints[0] : ackPoints[1]; }
};

struct extraAckedEvent {
  ByteCount extraAcked = 0;
  ByteCount bytesAcked = 0;
  Duration timeDelta = 0;
  uint64_t round = 0;
  bool operator==(const extraAckedEvent&) const = default;
};

// Ranks events by excess bytes alone, while Equal compares every field, so two events may tie in
// rank without being equal.
struct maxExtraAckedEventFunc {
  static int Compare(const extraAckedEvent& a, const extraAckedEvent& b) {
    return a.extraAcked > b.extraAcked ? 1 : (a.extraAcked < b.extraAcked ? -1 : 0);
  }
  static bool Equal(const extraAckedEvent& a, const extraAckedEvent& b) { return a == b; }
  template <class E>
  static bool Empty(const E& e) { return e.sample.extraAcked == 0; }
};

using BandwidthFilter = WindowedFilter<Bandwidth, uint64_t, MaxFilterV2>;
using ExtraAckedFilter = WindowedFilter<extraAckedEvent, uint64_t, maxExtraAckedEventFunc>;

// Keeps the largest ack excesses over a window counted in round trips, the unit of the
// roundTripCount passed to Update.
class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(uint64_t window) : maxAckHeightFilter(window) {}
  ByteCount Update(Bandwidth bw, bool isNewMaxBandwidth, uint64_t roundTripCount, Time ackTime, ByteCount bytesAcked);
  ByteCount Get() const { return maxAckHeightFilter.GetBest().extraAcked; }
  // A single event of 0 extra bytes (STARTUP's expiry of old aggregation).
  void Reset(ByteCount extra, uint64_t round) { maxAckHeightFilter.Reset({extra, 0, 0, round}, round); }

  ExtraAckedFilter maxAckHeightFilter;
  Time aggregationEpochStartTime = 0;
  ByteCount aggregationEpochBytes = 0;
  // Multiple of the expected bytes an epoch must exceed to continue. A higher value ends epochs
  // sooner.
  double ackAggregationBandwidthThreshold = 1.0;
  bool reduceExtraAckedOnBandwidthIncrease = false;
};

struct packetSample {
  Bandwidth bandwidth = 0;
  // 0 means no RTT was measured; OnCongestionEvent skips it when taking the minimum.
  Duration rtt = 0;
  SendTimeState stateAtSend;
};

struct congestionEventSample {
  Bandwidth sampleMaxBandwidth = 0;
  bool sampleIsAppLimited = false;
  // Starts infinite so the first real RTT wins the minimum. Callers must expect it still infinite
  // when no packet gave one.
  Duration sampleRtt = kInfiniteRtt;
  SendTimeState lastPacketSendState;
  ByteCount extraAcked = 0;
};

class bandwidthSampler {
 public:
  explicit bandwidthSampler(uint64_t maxHeightTrackerWindowLength) : maxAckHeightTracker(maxHeightTrackerWindowLength) {}

  void OnPacketSent(Time sentTime, PacketNumber n, ByteCount bytes, ByteCount bytesInFlight, bool retransmittable);
  congestionEventSample OnCongestionEvent(Time ackTime, std::span<const AckedPacketInfo> acked,
                                          std::span<const LostPacketInfo> lost, Bandwidth maxBandwidth,
                                          Bandwidth upperBound, uint64_t roundTripCount);
  SendTimeState OnPacketLost(PacketNumber n, ByteCount bytes);
  packetSample onPacketAcknowledged(Time ackTime, PacketNumber n);
  bool chooseA0Point(ByteCount totalBytesAcked, ackPoint* a0);
  ByteCount onAckEventEnd(Bandwidth bw, bool isNewMaxBandwidth, uint64_t roundTripCount);
  // The phase lasts until a packet sent after this call is acknowledged: with 40 sent last, an ack
  // of 40 keeps it and one of 41 ends it. Packets sent meanwhile carry the flag in their
  // snapshots.
  void OnAppLimited() {
    isAppLimited = true;
    endOfAppLimitedPhase = lastSentPacket;
  }
  // Neither an ack nor a loss erases a record in this sampler, so the owner has to call this to
  // keep the queue from growing.
  void RemoveObsoletePackets(PacketNumber least) { connectionStateMap.RemoveUpTo(least); }
  // Makes onPacketAcknowledged take interval starts from a0Candidates. The early return keeps a
  // repeated call from overwriting a threshold changed since.
  void EnableOverestimateAvoidance() {
    if (overestimateAvoidance) return;
    overestimateAvoidance = true;
    maxAckHeightTracker.ackAggregationBandwidthThreshold = 2.0;
  }

  ByteCount totalBytesSent = 0, totalBytesAcked = 0, totalBytesLost = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  Time lastAckedPacketSentTime = 0, lastAckedPacketAckTime = 0;
  PacketNumber lastSentPacket = kInvalidPacketNumber, lastAckedPacket = kInvalidPacketNumber;
  bool isAppLimited = false;
  PacketNumber endOfAppLimitedPhase = kInvalidPacketNumber;
  PacketNumberIndexedQueue<connectionStateOnSentPacket> connectionStateMap;
  RecentAckPoints recentAckPoints;
  RingBuffer<ackPoint> a0Candidates{256};
  MaxAckHeightTracker maxAckHeightTracker;
  // Value of totalBytesAcked at the last event that acknowledged anything; the difference is what
  // the next event hands to the tracker.
  ByteCount totalBytesAckedAfterLastAckEvent = 0;
  bool overestimateAvoidance = false;
};

}  // namespace krav::transport::quic::congestion::v2
