// The numbers of the Trojan protocol.
#pragma once

#include <cstddef>
#include <cstdint>

namespace krav::transport::trojan {

inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 3;
inline constexpr uint8_t CommandMux = 127;

inline constexpr size_t KeyLength = 56;
// The largest payload of one packet, both directions.
inline constexpr size_t kMaxPacketPayload = 8192;
// Every buffer ReadPacket fills also holds the longest address.
inline constexpr size_t kMinReadBuffer = 1 + 1 + 255 + 2;

}  // namespace krav::transport::trojan
