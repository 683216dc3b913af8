/*
 * Maps a controller name to a newly built sender, turning windows counted in packets into bytes.
 */
#include "transport/quic/congestion/controllers.hpp"

#include "transport/quic/congestion/bbr_v1.hpp"
#include "transport/quic/congestion/bbr_v2.hpp"
#include "transport/quic/congestion/cubic.hpp"

namespace krav::transport::quic::congestion {

std::unique_ptr<SendAlgorithm> NewCongestionController(std::string_view name, ByteCount initialPacketSize,
                                                       int64_t initialWindowPackets, std::string_view bbrProfile) {
  const ByteCount p = initialPacketSize;
  const int64_t w = initialWindowPackets == 0 ? 32 : initialWindowPackets;
  // Cubic and NewReno start at 32 packets whatever the configured window.
  if (name == "cubic") return newCubicSender(false, p, 32 * p, 20000 * p);
  if (name == "new_reno") return newCubicSender(true, p, 32 * p, 20000 * p);
  // Both names build the same sender; 32 packets of 1,280 bytes start it at 40,960.
  if (name == "bbr" || name == "bbr_yuld_v2") return v2::newBbrSender(p, w * p, 20000 * p, bbrProfile);
  // This sender is given no packet size, so its window counts 1,280-byte packets whatever p is.
  if (name == "bbr_yuld_v1") return v1::NewBBRSender(p, w * 1280, 12'800'000);
  return nullptr;
}

}  // namespace krav::transport::quic::congestion
