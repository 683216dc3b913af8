/*
 * Translates between Mux.Cool frame bytes and their fields, keeping no state between calls.
 * ParseFrameMeta expects metadata whose length prefix the caller has already taken off, while
 * EncodeFrame returns a frame with the prefix in place.
 */
#include "listener/muxcool/frame.hpp"

#include "transport/vmess/header.hpp"

namespace krav::listener::muxcool {

namespace {

const Error& errFrame() {
  static const Error& e = *new Error(Error::New("invalid mux frame"));
  return e;
}

}  // namespace

Result<FrameMeta> ParseFrameMeta(std::span<const uint8_t> meta) {
  if (meta.size() < 4) return errFrame();
  FrameMeta m;
  m.session = uint16_t(meta[0]) << 8 | meta[1];
  m.status = meta[2];
  m.option = meta[3];
  // A keep frame of exactly 4 bytes is complete without an address, while a new frame of 4 bytes
  // fails the next size check.
  bool addressed = m.status == kStatusNew || (m.status == kStatusKeep && meta.size() > 4);
  if (!addressed) return m;
  if (meta.size() < 5) return errFrame();
  m.network = meta[4];
  if (m.network != kNetworkTCP && m.network != kNetworkUDP) return errFrame();
  size_t used = 0;
  if (!transport::vmess::AddressToSocks(meta.subspan(5), m.target, used)) return errFrame();
  m.hasGlobalID = m.status == kStatusNew && meta.size() >= 5 + used + 8;
  return m;
}

std::vector<uint8_t> EncodeFrame(uint16_t session, uint8_t status, uint8_t option, uint8_t network,
                                 std::span<const uint8_t> target, std::span<const uint8_t> data) {
  // The two leading zeros hold the place of the metadata length, filled in once the address is
  // known: without one, out has 6 bytes and the length is 4.
  std::vector<uint8_t> out = {0, 0, uint8_t(session >> 8), uint8_t(session), status, option};
  if (!target.empty() && (status == kStatusNew || network == kNetworkUDP)) {
    auto addr = transport::vmess::AddressFromSocks(target);
    if (addr.empty()) return {};
    out.push_back(network);
    out.insert(out.end(), addr.begin(), addr.end());
  }
  size_t l = out.size() - 2;
  out[0] = uint8_t(l >> 8);
  out[1] = uint8_t(l);
  if (option & kOptionData) {
    out.reserve(out.size() + 2 + data.size());
    // Only the low 16 bits of the size are written, so callers keep data within 65535 bytes.
    out.push_back(uint8_t(data.size() >> 8));
    out.push_back(uint8_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

}  // namespace krav::listener::muxcool
