/*
 * Turns datagrams into frames and frame metadata back into fields. The encoder fills the length in
 * last, once the address and ID have settled it; the parser gets the bytes after that length, so
 * its offsets are two lower. Neither keeps state between calls.
 */
#include "transport/vmess/xudp_frame.hpp"

#include "transport/vmess/header.hpp"

#include <cstring>

namespace krav::transport::vmess {

namespace {

const Error& errFrame() {
  static const Error& e = *new Error(Error::New("invalid xudp frame"));
  return e;
}

}  // namespace

std::vector<uint8_t> EncodeXUDPFrame(uint8_t status, std::span<const uint8_t> socksAddr,
                                     const std::optional<std::array<uint8_t, 8>>& globalID,
                                     std::span<const uint8_t> payload) {
  std::vector<uint8_t> addr;
  if (!socksAddr.empty()) {
    addr = AddressFromSocks(socksAddr);
    if (addr.empty()) return {};
  }
  std::vector<uint8_t> out = {0, 0, 0, 0, status, 1};
  if (!addr.empty()) {
    out.push_back(2);  // UDP
    out.insert(out.end(), addr.begin(), addr.end());
    if (status == kFrameNew && globalID) out.insert(out.end(), globalID->begin(), globalID->end());
  }
  // The length leaves out its own two bytes: a keep frame with a 7-byte address has 6 + 1 + 7 = 14
  // bytes here, so 12 is stored.
  size_t l = out.size() - 2;
  out[0] = uint8_t(l >> 8);
  out[1] = uint8_t(l);
  out.push_back(uint8_t(payload.size() >> 8));
  out.push_back(uint8_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<XUDPMeta> ParseXUDPMeta(std::span<const uint8_t> meta) {
  if (meta.size() < 4) return errFrame();
  XUDPMeta m;
  m.status = meta[2];
  m.hasData = (meta[3] & 1) != 0;
  if ((m.status == kFrameNew || m.status == kFrameKeep) && meta.size() > 4 && meta[4] == 2) {
    size_t used = 0;
    if (!AddressToSocks(meta.subspan(5), m.socksAddr, used)) return errFrame();
    // A new frame too short for an ID is accepted without one.
    if (m.status == kFrameNew && meta.size() >= 5 + used + 8) {
      std::array<uint8_t, 8> id;
      std::memcpy(id.data(), meta.data() + 5 + used, 8);
      m.globalID = id;
    }
  }
  return m;
}

}  // namespace krav::transport::vmess
