/*
 * Encodes and parses the VLESS request and checks the start of the response. The parsers work on a
 * buffer that may still be incomplete: they return the total size needed to get further, and the
 * caller comes back with a longer buffer from the same start. They keep no state between calls.
 */
#include "transport/vless/codec.hpp"

namespace krav::transport::vless {

namespace {

// Writes seven bits at a time, lowest first, with the high bit set on all bytes but the last: 300
// becomes AC 02.
void putVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

// which must be 0, 1 or 2; it indexes the table unchecked.
const Error& fixed(int which) {
  static const Error* errs[] = {new Error(Error::New("invalid request version")),
                                new Error(Error::New("invalid request command")),
                                new Error(Error::New("invalid address type"))};
  return *errs[which];
}

}  // namespace

const Error& ErrResponseVersion() {
  static const Error& e = *new Error(Error::New("unexpected response version"));
  return e;
}
// Each field is a tag byte, a varint length and the bytes. An empty field is left out, so empty
// addons encode to nothing.
std::vector<uint8_t> EncodeAddons(const Addons& a) {
  std::vector<uint8_t> out;
  if (!a.Flow.empty()) {
    out.push_back(0x0a);
    putVarint(out, a.Flow.size());
    out.insert(out.end(), a.Flow.begin(), a.Flow.end());
  }
  if (!a.Seed.empty()) {
    out.push_back(0x12);
    putVarint(out, a.Seed.size());
    out.insert(out.end(), a.Seed.begin(), a.Seed.end());
  }
  return out;
}

std::vector<uint8_t> EncodeRequest(const Client& c, const DstAddr& dst, std::span<const uint8_t> payload) {
  std::vector<uint8_t> addons = c.addons ? EncodeAddons(*c.addons) : std::vector<uint8_t>{};
  bool mux = dst.UDP && dst.Mux;
  // 19 is version, 16 bytes of uuid, addons length and command; 22 adds the port and the address
  // type. A mux request ends at the command and carries no address.
  size_t size = payload.size() + addons.size() + (mux ? 19 : dst.Addr.size() + 22);
  std::vector<uint8_t> out;
  out.reserve(size);
  out.push_back(kVersion);
  out.insert(out.end(), c.uuid.begin(), c.uuid.end());
  out.push_back(uint8_t(addons.size()));
  out.insert(out.end(), addons.begin(), addons.end());
  if (mux) {
    out.push_back(kCommandMux);
  } else {
    out.push_back(dst.UDP ? kCommandUDP : kCommandTCP);
    out.push_back(uint8_t(dst.Port >> 8));
    out.push_back(uint8_t(dst.Port));
    out.push_back(dst.AddrType);
    // For a name, Addr must already begin with its length byte, the form ParseRequest produces.
    out.insert(out.end(), dst.Addr.begin(), dst.Addr.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<RequestParse> ParseRequest(std::span<const uint8_t> b) {
  RequestParse out;
  if (b.size() < 18) return RequestParse{18, {}};
  if (b[0] != kVersion) return fixed(0);
  std::copy(b.begin() + 1, b.begin() + 17, out.request.uuid.begin());
  size_t a = b[17];
  // 19 + a reaches through the addons to the command byte behind them.
  if (b.size() < 19 + a) return RequestParse{19 + a, {}};
  out.request.addons.assign(b.begin() + 18, b.begin() + 18 + long(a));
  uint8_t cmd = b[18 + a];
  out.request.command = cmd;
  DstAddr& d = out.request.dst;
  if (cmd == kCommandMux) {
    d.UDP = d.Mux = true;
    out.request.size = 19 + a;
    return out;
  }
  if (cmd != kCommandTCP && cmd != kCommandUDP) return fixed(1);
  d.UDP = cmd == kCommandUDP;
  size_t at = 19 + a;
  // The fourth byte is the first of the address. It holds a name's length, which is needed to work
  // out the full size.
  if (b.size() < at + 4) return RequestParse{at + 4, {}};
  d.Port = uint16_t(b[at] << 8 | b[at + 1]);
  d.AddrType = b[at + 2];
  size_t len = 0;
  switch (d.AddrType) {
    case kAtypIPv4: len = 4; break;
    case kAtypIPv6: len = 16; break;
    case kAtypDomainName: len = 1 + size_t(b[at + 3]); break;
    default: return fixed(2);
  }
  if (b.size() < at + 3 + len) return RequestParse{at + 3 + len, {}};
  d.Addr.assign(b.begin() + long(at + 3), b.begin() + long(at + 3 + len));
  // The offset where the payload starts. Without addons, example.com gives at 19 and len 12, so
  // 34.
  out.request.size = at + 3 + len;
  return out;
}

// Two bytes are enough to decide. The second is handed back as it is, and nothing after it is
// examined.
Result<ResponseParse> ParseResponse(std::span<const uint8_t> b) {
  if (b.size() < 2) return ResponseParse{2, 0};
  if (b[0] != kVersion) return ErrResponseVersion();
  return ResponseParse{0, b[1]};
}

}  // namespace krav::transport::vless
