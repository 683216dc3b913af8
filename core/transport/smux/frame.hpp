// The frame headers of the two framed multiplexers, as pure codecs with the
// bounds every reader applies: smux (version 1: SYN, FIN, PSH, NOP; version
// 2 adds UPD, the window update) and yamux (data, window update, ping, go away with SYN/ACK/FIN/RST flags).
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace krav::transport::smux {

// ---- smux: ver(1) cmd(1) length(2, little endian) stream(4, little endian)

inline constexpr size_t kSmuxHeaderSize = 8;
inline constexpr uint8_t kSmuxVersion = 1;
inline constexpr uint8_t kSmuxVersion2 = 2;
enum class SmuxCmd : uint8_t { Syn = 0, Fin = 1, Psh = 2, Nop = 3, Upd = 4 };
// UPD's payload: consumed(4, LE) window(4, LE).
inline constexpr size_t kSmuxUpdSize = 8;
// A version 2 stream may send this much before the peer's first update.
inline constexpr uint32_t kSmuxInitialPeerWindow = 262144;

struct SmuxHeader {
  uint8_t Version = kSmuxVersion;
  SmuxCmd Cmd = SmuxCmd::Nop;
  uint16_t Length = 0;
  uint32_t Stream = 0;
};

std::array<uint8_t, kSmuxHeaderSize> EncodeSmux(const SmuxHeader& h);
// Checks the version and command; SYN, FIN and NOP carry no payload.
Result<SmuxHeader> DecodeSmux(std::span<const uint8_t> b);
// The same for a session of the given version (1 or 2); UPD, version 2
// only, carries exactly its 8 bytes.
Result<SmuxHeader> DecodeSmux(std::span<const uint8_t> b, uint8_t version);

// ---- yamux: ver(1) type(1) flags(2) stream(4) length(4), all big endian

inline constexpr size_t kYamuxHeaderSize = 12;
inline constexpr uint8_t kYamuxVersion = 0;
enum class YamuxType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
inline constexpr uint16_t kYamuxSyn = 1, kYamuxAck = 2, kYamuxFin = 4, kYamuxRst = 8;
// Every stream starts with this receive window.
inline constexpr uint32_t kYamuxInitialWindow = 256 * 1024;
// Data frames longer than this are refused: the bound on what one frame may
// make the reader hold.
inline constexpr uint32_t kYamuxMaxFrame = 1 << 20;
// A window announced by a peer is capped here.
inline constexpr uint32_t kYamuxMaxWindow = 16 << 20;

struct YamuxHeader {
  uint8_t Version = kYamuxVersion;
  YamuxType Type = YamuxType::Data;
  uint16_t Flags = 0;
  uint32_t Stream = 0;
  uint32_t Length = 0;
};

std::array<uint8_t, kYamuxHeaderSize> EncodeYamux(const YamuxHeader& h);
// Checks the version, type and the data length bound.
Result<YamuxHeader> DecodeYamux(std::span<const uint8_t> b);

}  // namespace krav::transport::smux
