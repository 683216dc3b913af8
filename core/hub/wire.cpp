/*
 * Builds and reads WebSocket frame heads, compares texts and matches request paths against route
 * patterns, all on bytes in memory with no state kept between calls. Path matching splits the
 * pattern and the path the same way, walks the pieces side by side and unescapes what most
 * parameters capture.
 */
#include "hub/wire.hpp"

#include "common/url.hpp"

namespace krav::hub::route {

std::string wsFrameHeader(uint8_t op, uint64_t n) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | (op & 0x0f)));
  if (n <= 125) {
    h.push_back(static_cast<char>(n));
  } else if (n <= 65535) {
    // 126 and 127 are markers for a 2-byte or 8-byte big-endian length behind them: n = 300 gives
    // 126, 1, 44.
    h.push_back(static_cast<char>(126));
    h.push_back(static_cast<char>(n >> 8));
    h.push_back(static_cast<char>(n & 0xff));
  } else {
    h.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  return h;
}

Result<WsFrameHead> ParseClientFrameHead(std::span<const uint8_t> b) {
  WsFrameHead h;
  if (b.size() < 2) return h;
  h.fin = (b[0] & 0x80) != 0;
  h.op = b[0] & 0x0f;
  if (b[0] & 0x70) return Error::New("websocket: reserved bits set");
  if (!(b[1] & 0x80)) return Error::New("websocket: client frame not masked");
  if ((h.op > 2 && h.op < 8) || h.op > 10) return Error::New("websocket: unknown operation");
  uint64_t n = b[1] & 0x7f;
  size_t head = 2;
  if (n == 126) {
    // A fresh value, because h already carries fin and op; its headBytes of 0 asks for more input.
    if (b.size() < 4) return WsFrameHead{};
    n = (uint64_t(b[2]) << 8) | b[3];
    head = 4;
  } else if (n == 127) {
    if (b.size() < 10) return WsFrameHead{};
    n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | b[2 + i];
    head = 10;
  }
  head += 4;  // the mask
  const bool control = h.op >= 8;
  if (control && (n > 125 || !h.fin)) return Error::New("websocket: bad control frame");
  // Tested before the mask has to be present, so an oversized frame is refused without waiting for
  // more input.
  if (n > kWsClientFrameMax) return Error::New("websocket: frame too large");
  if (b.size() < head) return WsFrameHead{};
  h.headBytes = head;
  h.length = n;
  return h;
}

bool safeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string getEscapeParam(std::string_view raw) {
  auto u = url::Unescape(raw, url::Encoding::PathSegment);
  return u.ok() ? *u : std::string(raw);
}

namespace {

// The pieces are views into path, so its text must outlive them. Empty pieces are kept: "/a//b"
// gives "a", "", "b", and "/" gives one empty piece.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

bool MatchPattern(std::string_view pattern, std::string_view path, std::vector<std::string>& params) {
  // A sub-tree's root answers with and without its final slash.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pat = segments(pattern);
  auto segs = segments(path);
  // A failed match can leave earlier captures behind, so params counts only after true.
  params.clear();
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] == "*" && i + 1 == pat.size()) return true;
    if (i >= segs.size()) return false;
    if (pat[i].size() > 2 && pat[i].front() == '{' && pat[i].back() == '}') {
      if (segs[i].empty()) return false;
      params.push_back(pat[i] == "{id}" ? std::string(segs[i]) : getEscapeParam(segs[i]));
      continue;
    }
    if (pat[i] != segs[i]) return false;
  }
  return pat.size() == segs.size();
}

}  // namespace krav::hub::route
