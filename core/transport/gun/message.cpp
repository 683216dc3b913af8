/*
 * Frames a payload and reads the framing back: EncodeMessage sizes its buffer up front so
 * PutMessageHeader can write in place, and ParseMessageHeader accepts a partial header.
 */
#include "transport/gun/message.hpp"

#include <algorithm>

namespace krav::transport::gun {

size_t VarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t MessageHeaderSize(size_t n) { return 6 + VarintLen(n); }

size_t PutMessageHeader(uint8_t* out, size_t n) {
  size_t vl = VarintLen(n);
  // Counts the key, varint and payload: n = 300 gives 1 + 2 + 300 = 303.
  uint32_t rest = uint32_t(1 + vl + n);
  out[0] = 0;
  out[1] = uint8_t(rest >> 24);
  out[2] = uint8_t(rest >> 16);
  out[3] = uint8_t(rest >> 8);
  out[4] = uint8_t(rest);
  out[5] = 0x0A;
  size_t at = 6;
  uint64_t v = n;
  while (v >= 0x80) {
    // Low seven bits first, high bit set while more follow: 300 becomes 0xAC 0x02.
    out[at++] = uint8_t(v | 0x80);
    v >>= 7;
  }
  out[at++] = uint8_t(v);
  return at;
}

std::vector<uint8_t> EncodeMessage(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(MessageHeaderSize(payload.size()) + payload.size());
  size_t hl = PutMessageHeader(out.data(), payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + hl);
  return out;
}

Result<size_t> ParseMessageHeader(std::span<const uint8_t> b, uint64_t& payload, size_t& size) {
  if (b.size() < 7) return size_t(7);
  uint64_t v = 0;
  for (size_t i = 6, shift = 0; i < b.size(); ++i, shift += 7) {
    // At shift 63 only one bit of v is left, so the tenth byte must be 0 or 1, which also rules
    // out an eleventh.
    if (shift > 63 || (shift == 63 && b[i] > 1)) return Error::New("invalid length");
    v |= uint64_t(b[i] & 0x7f) << shift;
    if (!(b[i] & 0x80)) {
      payload = v;
      size = i + 1;
      return size_t(0);
    }
  }
  // Every varint byte so far had its high bit set, so at least one more is needed.
  return b.size() + 1;
}

}  // namespace krav::transport::gun
