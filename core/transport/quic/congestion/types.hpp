// What every sender shares: units, the records of an acknowledgement
// event, the RTT figures the connection keeps, and the calls the QUIC
// layer makes on a sender. Plain classes: no QUIC library in here, so the
// senders run on synthetic traces as they run on a connection.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

namespace krav::transport::quic::congestion {

using ByteCount = int64_t;
using PacketNumber = int64_t;
using Time = int64_t;      // ns of the connection's monotonic clock; 0 = not set
using Duration = int64_t;  // ns
using Bandwidth = uint64_t;  // bit/s

inline constexpr ByteCount kMaxByteCount = (int64_t{1} << 62) - 1;
inline constexpr PacketNumber kInvalidPacketNumber = -1;
inline constexpr Duration kInfiniteRtt = std::numeric_limits<int64_t>::max();
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();
inline constexpr Duration kMillisecond = 1'000'000;
inline constexpr Duration kSecond = 1'000'000'000;

struct AckedPacketInfo {
  PacketNumber packetNumber = kInvalidPacketNumber;
  ByteCount bytesAcked = 0;
  Time receivedTime = 0;
};

struct LostPacketInfo {
  PacketNumber packetNumber = kInvalidPacketNumber;
  ByteCount bytesLost = 0;
};

// The connection's RTT figures, 0 while there is no sample. The connection
// writes them; senders only read.
struct RttStats {
  Duration latestRtt = 0;
  Duration smoothedRtt = 0;
  Duration minRtt = 0;
};

// B bytes over D ns as bit/s: the division truncates before the × 8.
Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta);
// bw (bit/s) over d ns as bytes, without wrapping; beyond the largest byte
// count it is the largest byte count.
ByteCount BytesFromBandwidth(Bandwidth bw, Duration d);

// gain × a byte count or a bandwidth, truncated; beyond the largest byte
// count (or all bits of a bandwidth) it is that largest value.
inline ByteCount ScaleBytes(ByteCount b, double gain) {
  double v = double(b) * gain;
  return v >= double(kMaxByteCount) ? kMaxByteCount : ByteCount(v);
}
inline Bandwidth ScaleBandwidth(Bandwidth bw, double gain) {
  double v = double(bw) * gain;
  return v >= 18446744073709551615.0 ? kInfiniteBandwidth : Bandwidth(v);
}

// A sender used against its contract (its datagram size going down) stops
// the process, as a programming error: "congestion BUG: decreased max
// datagram size from OLD to NEW".
[[noreturn]] void DecreasedMaxDatagramSize(ByteCount from, ByteCount to);

// The calls the QUIC layer makes, in the order it makes them (see the
// bridge): OnPacketSent per packet; per acknowledgement MaybeExitSlowStart
// after the RTT sample, OnCongestionEvent per lost packet, OnPacketAcked per
// acked packet (ascending), then OnCongestionEventEx with both lists.
class SendAlgorithm {
 public:
  SendAlgorithm() = default;
  SendAlgorithm(const SendAlgorithm&) = delete;  // the pacer points back into its sender
  SendAlgorithm& operator=(const SendAlgorithm&) = delete;
  virtual ~SendAlgorithm() = default;

  virtual void SetRTTStatsProvider(const RttStats* stats) = 0;
  virtual Time TimeUntilSend(ByteCount bytesInFlight) = 0;
  virtual bool HasPacingBudget(Time now) = 0;
  virtual bool CanSend(ByteCount bytesInFlight) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  virtual void OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                            bool isRetransmittable) = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnPacketAcked(PacketNumber packetNumber, ByteCount ackedBytes, ByteCount priorInFlight,
                             Time eventTime) = 0;
  virtual void OnCongestionEvent(PacketNumber packetNumber, ByteCount lostBytes, ByteCount priorInFlight) = 0;
  virtual void OnCongestionEventEx(ByteCount priorInFlight, Time eventTime, std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost) = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;

  // What the connection paces by: the pacer's current rate (bytes/s) and
  // its largest burst.
  virtual int64_t PacerRate() const = 0;
  virtual ByteCount PacerMaxBurst() const = 0;
};

}  // namespace krav::transport::quic::congestion
