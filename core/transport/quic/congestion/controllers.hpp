// The configured congestion-controller names and the senders they build.
#pragma once

#include "transport/quic/congestion/types.hpp"

#include <memory>
#include <string_view>

namespace krav::transport::quic::congestion {

// "cubic", "new_reno", "bbr", "bbr_yuld_v1", "bbr_yuld_v2", exact case.
// initialPacketSize is the connection's (1280 unless its settings say
// otherwise); initialWindowPackets of exactly 0 means 32. Any other name
// gives nullptr: the QUIC library's own controller stays.
std::unique_ptr<SendAlgorithm> NewCongestionController(std::string_view name, ByteCount initialPacketSize,
                                                       int64_t initialWindowPackets, std::string_view bbrProfile);

}  // namespace krav::transport::quic::congestion
