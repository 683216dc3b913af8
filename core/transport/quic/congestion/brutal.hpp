// Fixed-rate sender of Hysteria: sends at the target rate whatever the
// loss, and makes up for loss by raising window and pacing rate by the
// share of lost packets over the last five seconds (at most 1 ÷ 0.8).
#pragma once

#include "common/result.hpp"
#include "transport/quic/congestion/pacer.hpp"

#include <array>
#include <memory>

namespace krav::transport::quic::congestion {

class BrutalSender final : public SendAlgorithm {
 public:
  static constexpr int kSlots = 5;
  static constexpr uint64_t kMinSampleCount = 50;
  static constexpr double kMinAckRate = 0.8;
  static constexpr double kCongestionWindowMultiplier = 1.5;
  static constexpr ByteCount kNoRttWindow = 10240;

  struct pktInfo {
    int64_t Timestamp = 0;
    uint64_t AckCount = 0;
    uint64_t LossCount = 0;
  };

  explicit BrutalSender(int64_t bps);

  void SetRTTStatsProvider(const RttStats* stats) override { rttStats_ = stats; }
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() override;
  void OnPacketSent(Time sentTime, ByteCount, PacketNumber, ByteCount bytes, bool) override {
    pacer_.SentPacket(sentTime, bytes);
  }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount priorInFlight, Time eventTime, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void SetMaxDatagramSize(ByteCount size) override {
    maxDatagramSize_ = size;
    pacer_.SetMaxDatagramSize(size);
  }
  int64_t PacerRate() const override { return pacer_.Rate(); }
  ByteCount PacerMaxBurst() const override { return pacer_.maxBurstSize(); }

  void updateAckRate(int64_t second);
  double ackRate() const { return ackRate_; }
  const Pacer& pacer() const { return pacer_; }
  const std::array<pktInfo, kSlots>& slots() const { return pktInfoSlots_; }

 private:
  static int64_t Rate(const void* self);

  const RttStats* rttStats_ = nullptr;
  int64_t bps_;
  ByteCount maxDatagramSize_ = 1252;
  Pacer pacer_;
  std::array<pktInfo, kSlots> pktInfoSlots_{};
  double ackRate_ = 1.0;
};

// A target of 0 or less would give a window of nothing and a pacer without
// a rate: refused.
Result<std::unique_ptr<BrutalSender>> NewBrutalSender(int64_t bps);

}  // namespace krav::transport::quic::congestion
