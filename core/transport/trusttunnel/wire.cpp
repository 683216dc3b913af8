/*
 * Builds and reads the heads of UDP frames and the credentials of a request. Both kinds of frame
 * open with a 32-bit length that counts everything after itself: 36 bytes plus the payload from a
 * server, 37 plus the name and the payload from a client. The Put functions write only the head,
 * and the Decode functions work on however many bytes have arrived. parseBasicAuth and CheckUser
 * go together, the first marking whether its result may be used.
 */
#include "transport/trusttunnel/wire.hpp"

#include "common/constant.hpp"
#include "common/error.hpp"
#include "common/structure/text.hpp"

#include <algorithm>
#include <cstring>

namespace krav::transport::trusttunnel {

namespace {

// High byte first, as are all numbers in a frame: 0x1234 is written as 0x12, 0x34.
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Every byte is looked at whatever the first difference; only the lengths
// may leave early.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t diff = 0;
  // Equal bytes give 0, and a bit once set stays set. volatile keeps the compiler from ending the
  // loop early.
  for (size_t i = 0; i < a.size(); ++i) diff = diff | uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string TcpUserAgent() {
  std::string ua = "windows ";
  ua += CoreName;
  ua += '/';
  ua += CoreVersion;
  return ua;
}

// The name's length travels in one byte, hence at most 255.
std::string_view AppName() { return CoreName.substr(0, 255); }
size_t ClientHeadSize() { return kClientFixedHead + AppName().size(); }

// IPv4 goes into the last four bytes after twelve zeros, not in the IPv4-mapped form. Anything
// else but IPv6 gives sixteen zeros; the Put functions refuse an invalid address before calling
// this.
std::array<uint8_t, 16> buildPaddingIP(const IpAddr& ip) {
  std::array<uint8_t, 16> out{};
  if (ip.Is4()) {
    auto v4 = ip.As4();
    std::copy(v4.begin(), v4.end(), out.begin() + 12);
  } else if (ip.Is6()) {
    out = ip.As16();
  }
  return out;
}

IpAddr parse16BytesIP(std::span<const uint8_t, 16> b) {
  // Twelve zeros mean IPv4, so a tail of 10, 1, 2, 3 is read as those four parts. The exception is
  // a tail of 0, 0, 0, 1, the IPv6 loopback address, which stays IPv6.
  bool zeros = std::all_of(b.begin(), b.begin() + 12, [](uint8_t c) { return c == 0; });
  bool lastIsOne = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
  if (zeros && !lastIsOne) return IpAddr::V4(b[12], b[13], b[14], b[15]);
  std::array<uint8_t, 16> all;
  std::copy(b.begin(), b.end(), all.begin());
  return IpAddr::V6(all);
}

// Every failure returns with ok false and both texts empty. The scheme matches in either case, so
// "basic " works too.
BasicAuth parseBasicAuth(std::string_view value) {
  BasicAuth out;
  constexpr std::string_view prefix = "Basic ";
  if (value.size() < prefix.size() || !equalFoldAscii(value.substr(0, prefix.size()), prefix)) return out;
  auto decoded = structure::text::DecodeBase64(value.substr(prefix.size()));
  if (!decoded.ok()) return out;
  std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  // The first colon splits: "ann:a:b" is user "ann" with password "a:b". A user name therefore
  // cannot contain one.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return out;
  out.user = std::string(text.substr(0, colon));
  out.password = std::string(text.substr(colon + 1));
  out.ok = true;
  return out;
}

std::string BasicAuthValue(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain += user;
  plain += ':';
  plain += password;
  return "Basic " + structure::text::EncodeBase64(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
}

// An empty table lets nobody in.
bool CheckUser(const Users& users, const BasicAuth& auth) {
  if (!auth.ok) return false;
  auto it = users.find(auth.user);
  if (it == users.end()) return false;
  return constantTimeEqual(it->second, auth.password);
}

Error ErrInvalidUdpLength(uint64_t length) { return errorf("invalid udp length: {}", length); }

const Error& ErrOnlySupportIP() {
  static const Error e = errorf("only support IP");
  return e;
}

Result<FrameHead> ParseServerHead(std::span<const uint8_t, kServerHead> b) {
  uint32_t l = get32(b.data());
  FrameHead h;
  h.addr.addr = parse16BytesIP(b.subspan<4, 16>());
  h.addr.port = get16(b.data() + 20);
  // A smaller length would wrap around in the subtraction below. A length of 136 leaves a payload
  // of 100.
  if (l < 36) return ErrInvalidUdpLength(l);
  h.payload = l - 36;
  return h;
}

Result<FrameHead> ParseClientHead(std::span<const uint8_t, kClientFixedHead> b) {
  uint32_t l = get32(b.data());
  FrameHead h;
  h.addr.addr = parse16BytesIP(b.subspan<22, 16>());
  h.addr.port = get16(b.data() + 38);
  h.nameLen = b[40];
  // With a name of 4 bytes, 41 is the least length, and 141 leaves a payload of 100.
  if (uint64_t(l) < h.nameLen + 37) return ErrInvalidUdpLength(l);
  h.payload = l - h.nameLen - 37;
  return h;
}

Status PutClientHead(std::span<uint8_t> out, const AddrPort& dst, size_t payload) {
  if (!dst.addr.IsValid()) return ErrOnlySupportIP();
  std::string_view name = AppName();
  if (out.size() != kClientFixedHead + name.size()) return errorf("trusttunnel: client head of {} bytes", out.size());
  // Keeps the sum below within 32 bits.
  if (payload > UINT32_MAX - 37 - name.size()) return errorf("trusttunnel: payload of {} bytes", payload);
  uint8_t* p = out.data();
  put32(p, uint32_t(payload + name.size() + 37));
  // The source address and port, 16 and 2 bytes, are left zero; ParseClientHead skips them.
  std::memset(p + 4, 0, 18);
  auto ip = buildPaddingIP(dst.addr);
  std::memcpy(p + 22, ip.data(), 16);
  put16(p + 38, dst.port);
  p[40] = uint8_t(name.size());
  std::memcpy(p + 41, name.data(), name.size());
  return {};
}

Status PutServerHead(std::span<uint8_t> out, const AddrPort& src, size_t payload) {
  if (!src.addr.IsValid()) return ErrOnlySupportIP();
  if (out.size() != kServerHead) return errorf("trusttunnel: server head of {} bytes", out.size());
  if (payload > UINT32_MAX - 36) return errorf("trusttunnel: payload of {} bytes", payload);
  uint8_t* p = out.data();
  put32(p, uint32_t(payload + 36));
  auto ip = buildPaddingIP(src.addr);
  std::memcpy(p + 4, ip.data(), 16);
  put16(p + 20, src.port);
  // The destination is left zero here, as the source is in a client head.
  std::memset(p + 22, 0, 18);
  return {};
}

// A frame is complete when size is set; otherwise need gives the missing bytes. Below a full head
// it counts only the rest of the head, so a caller can be asked twice. payload points into b and
// is valid only as long as b's bytes are.
Result<DecodedFrame> DecodeServerFrame(std::span<const uint8_t> b) {
  DecodedFrame f;
  if (b.size() < kServerHead) {
    f.need = kServerHead - b.size();
    return f;
  }
  auto h = ParseServerHead(b.first<kServerHead>());
  if (!h) return h.error();
  f.addr = h->addr;
  size_t total = kServerHead + h->payload;
  if (b.size() < total) {
    f.need = total - b.size();
    return f;
  }
  f.payload = b.subspan(kServerHead, h->payload);
  f.size = total;
  return f;
}

Result<DecodedFrame> DecodeClientFrame(std::span<const uint8_t> b) {
  DecodedFrame f;
  if (b.size() < kClientFixedHead) {
    f.need = kClientFixedHead - b.size();
    return f;
  }
  auto h = ParseClientHead(b.first<kClientFixedHead>());
  if (!h) return h.error();
  f.addr = h->addr;
  // The name is counted but not returned. With a name of 4 and a payload of 100 the total is 145,
  // so 60 bytes in hand give a need of 85.
  size_t total = kClientFixedHead + h->nameLen + h->payload;
  if (b.size() < total) {
    f.need = total - b.size();
    return f;
  }
  f.payload = b.subspan(kClientFixedHead + h->nameLen, h->payload);
  f.size = total;
  return f;
}

}  // namespace krav::transport::trusttunnel
