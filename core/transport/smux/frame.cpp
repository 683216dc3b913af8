/*
 * Turns smux and yamux headers into bytes and back, without state or I/O. The decoders check the
 * size before touching a field and refuse bad versions, unknown types and lengths a frame may not
 * have, so a reader can act on the length it gets.
 */
#include "transport/smux/frame.hpp"

namespace krav::transport::smux {

// Low byte first: length 258 is sent as 2, 1. Yamux below sends the same value high byte first.
std::array<uint8_t, kSmuxHeaderSize> EncodeSmux(const SmuxHeader& h) {
  return {h.Version,
          uint8_t(h.Cmd),
          uint8_t(h.Length),
          uint8_t(h.Length >> 8),
          uint8_t(h.Stream),
          uint8_t(h.Stream >> 8),
          uint8_t(h.Stream >> 16),
          uint8_t(h.Stream >> 24)};
}

Result<SmuxHeader> DecodeSmux(std::span<const uint8_t> b) { return DecodeSmux(b, kSmuxVersion); }

Result<SmuxHeader> DecodeSmux(std::span<const uint8_t> b, uint8_t version) {
  if (b.size() < kSmuxHeaderSize) return Error::New("smux: short header");
  SmuxHeader h;
  h.Version = b[0];
  if (h.Version != version) return errorf("smux: invalid protocol version {}", h.Version);
  // UPD is the highest command, so for version 1 the limit drops to NOP and command 4 is refused.
  uint8_t last = version >= kSmuxVersion2 ? uint8_t(SmuxCmd::Upd) : uint8_t(SmuxCmd::Nop);
  if (b[1] > last) return errorf("smux: invalid command {}", b[1]);
  h.Cmd = SmuxCmd(b[1]);
  h.Length = uint16_t(b[2] | b[3] << 8);
  h.Stream = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
  // UPD has a fixed payload size and PSH may have any 16-bit length; the remaining commands must
  // say 0.
  if (h.Cmd == SmuxCmd::Upd) {
    if (h.Length != kSmuxUpdSize) return errorf("smux: window update of {} bytes", h.Length);
  } else if (h.Cmd != SmuxCmd::Psh && h.Length != 0) {
    return errorf("smux: command {} with a payload", b[1]);
  }
  return h;
}

std::array<uint8_t, kYamuxHeaderSize> EncodeYamux(const YamuxHeader& h) {
  return {h.Version,
          uint8_t(h.Type),
          uint8_t(h.Flags >> 8),
          uint8_t(h.Flags),
          uint8_t(h.Stream >> 24),
          uint8_t(h.Stream >> 16),
          uint8_t(h.Stream >> 8),
          uint8_t(h.Stream),
          uint8_t(h.Length >> 24),
          uint8_t(h.Length >> 16),
          uint8_t(h.Length >> 8),
          uint8_t(h.Length)};
}

Result<YamuxHeader> DecodeYamux(std::span<const uint8_t> b) {
  if (b.size() < kYamuxHeaderSize) return Error::New("yamux: short header");
  YamuxHeader h;
  h.Version = b[0];
  if (h.Version != kYamuxVersion) return errorf("yamux: invalid protocol version {}", h.Version);
  if (b[1] > uint8_t(YamuxType::GoAway)) return errorf("yamux: invalid message type {}", b[1]);
  h.Type = YamuxType(b[1]);
  h.Flags = uint16_t(b[2] << 8 | b[3]);
  h.Stream = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
  h.Length = uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11];
  // The bound is for data frames alone, where the length counts the bytes that follow. 1048576
  // passes and 1048577 is refused; other types keep their value unchecked.
  if (h.Type == YamuxType::Data && h.Length > kYamuxMaxFrame)
    return errorf("yamux: data frame of {} bytes exceeds {}", h.Length, kYamuxMaxFrame);
  return h;
}

}  // namespace krav::transport::smux
