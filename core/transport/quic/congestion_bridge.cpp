/*
 * Connects a QUIC connection's congestion callbacks to a replaceable sender algorithm. The
 * controller builds its sender through a stored factory and calls syncRtt before passing on sends
 * and acknowledgement events, because the sender reads RTT figures from the controller's own
 * mine_. An event is unpacked into per-packet calls and then one call with both lists. The free
 * functions at the end choose the algorithm and wrap it in a controller, checking first that it
 * can be built.
 */
#include "transport/quic/congestion_bridge.hpp"

#include "transport/quic/congestion/brutal.hpp"
#include "transport/quic/congestion/controllers.hpp"

#include <algorithm>
#include <string>

namespace krav::transport::quic {

namespace {
// ngtcp2's own largest quantum: a burst beyond it only grows the send
// buffer (a sender without an RTT yet asks for 2 ms at an unbounded rate).
constexpr int64_t kMaxSendQuantum = 64 * 1024;
}  // namespace

// Calls make_ while initialising sender_, so make_ has to be declared before sender_ in the class.
SenderController::SenderController(Factory make, int64_t datagram)
    : make_(std::move(make)), sender_(make_()), startDatagram_(datagram), datagram_(datagram) {
  // The sender keeps this address, so the controller must stay where it was built.
  sender_->SetRTTStatsProvider(&mine_);
  acked_.reserve(256);
  lost_.reserve(64);
}

void SenderController::SetRttStats(const RttStats* rtt) {
  rtt_ = rtt;
  syncRtt();
}

void SenderController::SetMaxDatagramSize(int64_t bytes) {
  // Senders abort the process when their datagram size goes down, so a smaller size is dropped
  // here: after 1280, a call with 1252 changes nothing.
  if (bytes <= datagram_) return;
  datagram_ = bytes;
  sender_->SetMaxDatagramSize(bytes);
}

void SenderController::OnPacketSent(int64_t sentTime, int64_t bytesInFlight, int64_t number, int64_t bytes,
                                    bool retransmittable) {
  syncRtt();
  sender_->OnPacketSent(sentTime, bytesInFlight, number, bytes, retransmittable);
}

void SenderController::OnCongestionEvent(const CongestionEvent& ev) {
  syncRtt();
  if (ev.rttSample && !ev.acked.empty()) sender_->MaybeExitSlowStart();
  acked_.clear();
  lost_.clear();
  // Losses go before acks, and every call gets the same priorInFlight, not a figure reduced packet
  // by packet.
  for (const auto& l : ev.lost) {
    sender_->OnCongestionEvent(l.number, l.bytes, ev.priorInFlight);
    lost_.push_back({l.number, l.bytes});
  }
  for (const auto& a : ev.acked) {
    sender_->OnPacketAcked(a.number, a.bytes, ev.priorInFlight, ev.eventTime);
    acked_.push_back({a.number, a.bytes, 0});
  }
  if (!acked_.empty() || !lost_.empty()) sender_->OnCongestionEventEx(ev.priorInFlight, ev.eventTime, acked_, lost_);
}

void SenderController::OnReset(int64_t) {
  sender_ = make_();
  sender_->SetRTTStatsProvider(&mine_);
  // A new sender starts again at startDatagram_, so a size raised since then has to be reapplied.
  if (datagram_ > startDatagram_) sender_->SetMaxDatagramSize(datagram_);
}

// The floor of 1 also guards the cast: -1 would turn into 18,446,744,073,709,551,615.
uint64_t SenderController::PacingRate() const { return uint64_t(std::max<int64_t>(sender_->PacerRate(), 1)); }

int64_t SenderController::SendQuantum() const { return std::min(sender_->PacerMaxBurst(), kMaxSendQuantum); }

std::function<CongestionControllerPtr()> CongestionControllerFactory(std::string_view name,
                                                                     int64_t initialWindowPackets,
                                                                     std::string_view bbrProfile,
                                                                     size_t initialPacketSize) {
  const int64_t p = initialPacketSize > 0 ? int64_t(initialPacketSize) : 1280;
  // A trial build whose sender is discarded; failure gives an empty function, which callers must
  // test for.
  if (!congestion::NewCongestionController(name, p, initialWindowPackets, bbrProfile)) return {};
  // Copies the names into strings, since the views may be gone when the factory runs.
  return [n = std::string(name), w = initialWindowPackets, prof = std::string(bbrProfile), p] {
    return std::make_shared<SenderController>(
        [n, w, prof, p] { return congestion::NewCongestionController(n, p, w, prof); }, p);
  };
}

void SetCongestionController(Conn& conn, std::string_view name, int64_t initialWindowPackets,
                             std::string_view bbrProfile, size_t initialPacketSize) {
  auto make = CongestionControllerFactory(name, initialWindowPackets, bbrProfile, initialPacketSize);
  if (!make) return;
  // A connection already closed has no controller to replace.
  (void)conn.SetController(make());
}

Result<CongestionControllerPtr> NewBrutalController(int64_t bytesPerSecond) {
  // Built only to report a bad rate now, as the factory below has no way to return an error.
  auto first = congestion::NewBrutalSender(bytesPerSecond);
  if (!first.ok()) return first.error();
  CongestionControllerPtr c = std::make_shared<SenderController>(
      [bytesPerSecond]() -> std::unique_ptr<congestion::SendAlgorithm> {
        return std::make_unique<congestion::BrutalSender>(bytesPerSecond);
      },
      1252);
  return c;
}

}  // namespace krav::transport::quic
