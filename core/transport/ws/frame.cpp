/*
 * Translates between bytes and WebSocket frame headers, and checks the HTTP heads that open a
 * connection. ParseFrameHeader can be called again on a growing buffer until the header is whole,
 * while FrameHeaderLen and PutFrameHeader work as a pair: the first sizes the space that the
 * second fills. The head functions run Beast's parser over a complete head already in memory. No
 * state is kept between calls.
 */
#include "transport/ws/frame.hpp"

#include "net/conn/websocket.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace krav::transport::ws {

namespace bhttp = boost::beast::http;

namespace {

// The casts matter: std::tolower is undefined for a negative char.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Result<size_t> ParseFrameHeader(std::span<const uint8_t> b, FrameHeader& h) {
  // The second byte tells how long the header is, so 2 is the first answer. A caller with too few
  // bytes may be told 2 and then a larger number.
  if (b.size() < 2) return size_t(2);
  bool masked = (b[1] & 0x80) != 0;
  uint8_t len7 = b[1] & 0x7f;
  // A second byte of 0xFE means masked with len7 126, so the header takes 2 + 2 + 4 = 8 bytes.
  size_t size = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
  if (b.size() < size) return size;
  uint64_t n = len7;
  size_t at = 2;
  if (len7 == 126) {
    // Extended lengths are big-endian: bytes 0x01 0x2C give 300.
    n = uint64_t(b[2]) << 8 | b[3];
    at = 4;
  } else if (len7 == 127) {
    n = 0;
    for (int i = 0; i < 8; ++i) n = n << 8 | b[2 + i];
    at = 10;
    if (n >> 63) return Error::New("websocket error: invalid frame length");
  }
  h.fin = (b[0] & 0x80) != 0;
  h.opcode = b[0] & 0x0f;
  // Opcodes 8 to 15 have this bit set. websocketConn::nextFrame relies on the limit, as it copies
  // control payloads into a 125-byte array.
  if ((h.opcode & 0x8) && n > 125) return Error::New("websocket error: control frame too long");
  h.masked = masked;
  // at now stands just behind the length bytes, where the mask begins.
  h.mask = masked ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24 : 0;
  h.length = n;
  h.size = size;
  return size_t(0);
}

// The steps must match those of PutFrameHeader: 125 bytes take a 2-byte header, 126 take 4 and
// 65536 take 10, with 4 more for a mask.
size_t FrameHeaderLen(uint64_t n, bool masked) { return (n <= 125 ? 2 : n < 65536 ? 4 : 10) + (masked ? 4 : 0); }

// out needs room for FrameHeaderLen(n, masked) bytes. first holds the fin bit and the opcode
// together. A masked frame of 300 bytes writes first, 0xFE, 0x01, 0x2C and then the mask, low byte
// first as ParseFrameHeader reads it.
size_t PutFrameHeader(uint8_t* out, uint8_t first, bool masked, uint32_t mask, uint64_t n) {
  size_t at = 0;
  out[at++] = first;
  uint8_t m = masked ? 0x80 : 0;
  if (n <= 125) {
    out[at++] = uint8_t(m | n);
  } else if (n < 65536) {
    out[at++] = uint8_t(m | 126);
    out[at++] = uint8_t(n >> 8);
    out[at++] = uint8_t(n);
  } else {
    out[at++] = uint8_t(m | 127);
    for (int i = 7; i >= 0; --i) out[at++] = uint8_t(n >> (8 * i));
  }
  if (masked)
    for (int i = 0; i < 4; ++i) out[at++] = uint8_t(mask >> (8 * i));
  return at;
}

std::vector<uint8_t> EncodeFrame(uint8_t opcode, bool fin, bool masked, uint32_t mask, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(FrameHeaderLen(payload.size(), masked) + payload.size());
  size_t at = PutFrameHeader(out.data(), uint8_t((fin ? 0x80 : 0) | opcode), masked, mask, payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + at);
  // Masks the copy, so the caller's payload stays as it was.
  if (masked) net::MaskWebSocket(mask, std::span<uint8_t>(out).subspan(at));
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? char(std::toupper(static_cast<unsigned char>(c))) : char(std::tolower(static_cast<unsigned char>(c)));
    // Only a hyphen starts a new word: "sec-websocket-key" becomes "Sec-Websocket-Key".
    upper = c == '-';
  }
  return out;
}

std::string UpgradeRequest::Get(std::string_view name) const {
  for (const auto& [k, v] : Fields)
    if (IEquals(k, name)) return v;
  // A field with an empty value looks the same as an absent one here; Has tells them apart.
  return "";
}

bool UpgradeRequest::Has(std::string_view name) const {
  return std::any_of(Fields.begin(), Fields.end(), [&](const auto& f) { return IEquals(f.first, name); });
}

Result<UpgradeRequest> ParseUpgradeRequest(std::string_view head) {
  bhttp::request_parser<bhttp::empty_body> p;
  // No body is expected, so the parser does not wait for one even if the head announces it.
  p.skip(true);
  // One above kMaxHeadSize, so that a head of just that size stays under the parser's own limit.
  p.header_limit(kMaxHeadSize + 1);
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(head.data(), head.size()), ec);
  // need_more is no failure as long as the header itself is finished.
  if ((ec && ec != bhttp::error::need_more) || !p.is_header_done())
    return Error::New(fmt::format("malformed HTTP request: {}", ec ? ec.message() : "incomplete head"));
  UpgradeRequest r;
  const auto& m = p.get();
  r.Method = std::string(m.method_string());
  r.Target = std::string(m.target());
  for (const auto& f : m) r.Fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return r;
}

bool IsV2rayHttpUpdate(const UpgradeRequest& req) {
  return req.Get("Upgrade") == "websocket" && !req.Has("Sec-WebSocket-Key");
}

Status CheckUpgradeAnswer(std::string_view head, bool rawMode, std::string_view key) {
  bhttp::response_parser<bhttp::empty_body> p;
  p.skip(true);
  p.header_limit(kMaxHeadSize + 1);
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(head.data(), head.size()), ec);
  if ((ec && ec != bhttp::error::need_more) || !p.is_header_done())
    return Error::New(fmt::format("malformed HTTP response: {}", ec ? ec.message() : "incomplete head"));
  const auto& m = p.get();
  std::string status = fmt::format("{} {}", m.result_int(), std::string_view(m.reason()));
  if (m.result_int() != 101 || !IEquals(m["Connection"], "upgrade") || !IEquals(m["Upgrade"], "websocket"))
    return Error::New(fmt::format("unexpected status: {}", status));
  // Without a Sec-WebSocket-Key there is no accept value to compare, so key is not looked at in
  // this mode.
  if (rawMode) return Status();
  std::string_view accept = m["Sec-WebSocket-Accept"];
  // The accept value is the base64 of a 20-byte SHA-1 digest, which is always 28 characters.
  if (accept.size() != 28) return Error::New(fmt::format("unexpected Sec-Websocket-Accept length: {}", accept.size()));
  if (accept != net::GetWebSocketSecAccept(key)) return Error::New("unexpected Sec-Websocket-Accept");
  return Status();
}

}  // namespace krav::transport::ws
