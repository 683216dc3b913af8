/*
 * Parses a request from whatever prefix of the stream has arrived, keeping no state between calls.
 * ParseRequest starts again at byte 0 each time and returns either the total length it needs or a
 * whole request with its target rewritten as SOCKS5 bytes. The addons block goes through
 * DecodeAddonsFlow, which walks the fields with varint and keeps the flow alone.
 */
#include "listener/vless/request.hpp"

#include "common/error.hpp"

#include <cstring>

namespace krav::listener::vless {

namespace {

const Error& errAddons() {
  static const Error& e = *new Error(Error::New("invalid addons"));
  return e;
}

// Reads seven bits a byte, lowest group first, until a byte without the top bit: AC 02 gives 0x2C
// + (2 << 7) = 300. Fails when b runs out or the tenth byte still has the top bit set.
bool varint(std::span<const uint8_t> b, size_t& at, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= b.size()) return false;
    uint8_t c = b[at++];
    v |= uint64_t(c & 0x7F) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> DecodeAddonsFlow(std::span<const uint8_t> b) {
  std::string flow;
  size_t at = 0;
  while (at < b.size()) {
    uint64_t key = 0;
    if (!varint(b, at, key)) return errAddons();
    uint64_t field = key >> 3;
    switch (key & 7) {
      case 0: {
        uint64_t ignored;
        if (!varint(b, at, ignored)) return errAddons();
        break;
      }
      case 1:
        if (b.size() - at < 8) return errAddons();
        at += 8;
        break;
      case 2: {
        uint64_t n = 0;
        // n is compared with what is left rather than added to at, since a huge n would wrap the
        // sum.
        if (!varint(b, at, n) || n > b.size() - at) return errAddons();
        if (field == 1) flow.assign(reinterpret_cast<const char*>(b.data() + at), size_t(n));
        at += size_t(n);
        break;
      }
      case 5:
        if (b.size() - at < 4) return errAddons();
        at += 4;
        break;
      default:
        return errAddons();
    }
    if (field == 0) return errAddons();
  }
  return flow;
}

// With no addons and an IPv4 target the successive needs are 1, 18, 19, 22 and 26, and size ends
// at 26.
Result<RequestParse> ParseRequest(std::span<const uint8_t> b) {
  RequestParse p;
  auto need = [&p](size_t n) {
    p.need = n;
    return p;
  };
  if (b.size() < 1) return need(1);
  if (b[0] != 0) return Error::New("unknown version: " + std::to_string(b[0]));
  if (b.size() < 18) return need(18);
  std::memcpy(p.request.uuid.data(), b.data() + 1, 16);
  size_t n = b[17];
  size_t at = 18 + n;
  if (b.size() < at + 1) return need(at + 1);
  if (n > 0) {
    auto flow = DecodeAddonsFlow(b.subspan(18, n));
    if (!flow.ok()) return flow.error();
    p.request.flow = std::move(*flow);
  }
  p.request.command = b[at++];
  if (p.request.command == 3) {
    p.request.size = at;
    return p;
  }
  if (b.size() < at + 3) return need(at + 3);
  uint16_t port = uint16_t(b[at]) << 8 | b[at + 1];
  uint8_t atyp = b[at + 2];
  at += 3;
  std::vector<uint8_t>& t = p.request.target;
  switch (atyp) {
    case 1:
      if (b.size() < at + 4) return need(at + 4);
      t.push_back(1);
      t.insert(t.end(), b.begin() + at, b.begin() + at + 4);
      at += 4;
      break;
    case 2: {
      if (b.size() < at + 1) return need(at + 1);
      size_t l = b[at];
      if (b.size() < at + 1 + l) return need(at + 1 + l);
      t.push_back(3);
      t.insert(t.end(), b.begin() + at, b.begin() + at + 1 + l);
      at += 1 + l;
      break;
    }
    case 3:
      if (b.size() < at + 16) return need(at + 16);
      t.push_back(4);
      t.insert(t.end(), b.begin() + at, b.begin() + at + 16);
      at += 16;
      break;
    default:
      return Error::New("invalid address type: " + std::to_string(atyp));
  }
  // The port comes before the address in the request but last in the SOCKS5 form: 443 is appended
  // as 01 BB.
  t.push_back(uint8_t(port >> 8));
  t.push_back(uint8_t(port));
  p.request.size = at;
  return p;
}

}  // namespace krav::listener::vless
