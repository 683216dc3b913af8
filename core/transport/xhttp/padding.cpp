/*
 * Makes padding text, places it in requests and responses, and on the server finds it and checks
 * its length. The sending side goes through GeneratePadding, which returns either repeated "X" or
 * random base62 text sized by its Huffman-coded length. The receiving side first extracts the text
 * and then measures it by the same method, so generator and check must agree on both the measure
 * and its tolerance of two bytes.
 */
#include "transport/xhttp/padding.hpp"

#include "transport/shadowsocks/crypto.hpp"

#include <array>
#include <cmath>

namespace krav::transport::xhttp {

namespace {

// Code lengths in bits of the HPACK static Huffman code, by byte value.
constexpr std::array<uint8_t, 256> kHuffmanBits = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  //
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  //
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   //
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  //
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   //
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   //
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   //
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  //
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  //
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  //
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  //
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  //
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  //
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  //
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  //
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,
};

constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool SystemRandom(std::span<uint8_t> out) { return shadowsocks::RandomFill(out); }

Result<url::URL> ParseNonEmptyURL(std::string_view text) { return url::ParseURL(text); }

}  // namespace

// Sums the code bits and rounds up to whole bytes: three "0" characters take 15 bits, which gives
// (15 + 7) / 8 = 2.
size_t HuffmanEncodedSize(std::string_view s) {
  uint64_t bits = 0;
  for (unsigned char c : s) bits += kHuffmanBits[c];
  return static_cast<size_t>((bits + 7) / 8);
}

std::string GenerateTokenishPaddingBase62(int target) { return GenerateTokenishPaddingBase62(target, SystemRandom); }

// Starts from an estimated character count, then adds or removes single characters until the coded
// size is within two bytes of target. An empty result means the random source failed.
std::string GenerateTokenishPaddingBase62(int target, const RandomSource& random) {
  // A base62 character averages about 6.4 bits in the table, or 0.8 bytes, so a target of 10
  // starts with ceil(12.5) = 13 characters.
  size_t count = static_cast<size_t>(std::max<double>(1, std::ceil(double(target) / 0.8)));
  std::string out;
  out.reserve(count + 8);
  std::array<uint8_t, 256> buf{};
  while (out.size() < count) {
    if (!random(buf)) return {};
    for (uint8_t b : buf) {
      // 248 is 4 * 62; dropping the bytes from 248 up keeps the remainder even over all 62
      // characters.
      if (b >= 248) continue;
      out += kBase62[b % 62];
      if (out.size() == count) break;
    }
  }
  bool nextX = true;
  for (int pass = 0; pass < 150; ++pass) {
    int64_t d = int64_t(HuffmanEncodedSize(out)) - target;
    if (d >= -2 && d <= 2) break;
    if (d < 0) {
      // "X" and "Z" both have 8-bit codes, so each one appended raises the coded size by exactly
      // one byte.
      out += nextX ? 'X' : 'Z';
      nextX = !nextX;
    } else {
      if (out.size() < 2) break;
      out.pop_back();
    }
  }
  return out;
}

// Falls back to repeated "X" when the random source fails. Since "X" codes to 8 bits, that text
// also measures exactly length under the tokenish check.
std::string GeneratePadding(std::string_view method, int length) {
  if (length <= 0) return {};
  if (method == "tokenish") {
    std::string t = GenerateTokenishPaddingBase62(length);
    if (!t.empty()) return t;
  }
  return std::string(static_cast<size_t>(length), 'X');
}

void ApplyXPaddingToHeader(Header* header, int length, const PaddingPlacement& p) {
  if (!header) return;
  std::string padding = GeneratePadding(p.Method, length);
  if (p.Placement == "header") {
    SetHeader(*header, p.Header, std::move(padding));
  } else if (p.Placement == "queryInHeader") {
    // Without a base URL the value is a bare query string, such as "?key=XXX".
    if (p.URL.empty()) {
      SetHeader(*header, p.Header, "?" + p.Key + "=" + padding);
      return;
    }
    auto u = ParseNonEmptyURL(p.URL);
    if (!u) return;
    // Replaces any query the configured URL already had.
    u->rawQuery = p.Key + "=" + padding;
    u->forceQuery = false;
    SetHeader(*header, p.Header, u->String());
  }
}

void ApplyXPaddingToRequest(Request& r, int length, const PaddingPlacement& p) {
  if (p.Placement == "header" || p.Placement == "queryInHeader") {
    ApplyXPaddingToHeader(&r.Header, length, p);
    return;
  }
  std::string padding = GeneratePadding(p.Method, length);
  if (p.Key.empty() || padding.empty()) return;
  if (p.Placement == "query") {
    auto q = r.URL.QueryValues();
    // Removing earlier values first leaves the padding as the one value under this key.
    q.Del(p.Key);
    q.values.emplace_back(p.Key, padding);
    r.URL.rawQuery = q.Encode();
  } else if (p.Placement == "cookie") {
    AddCookie(r, p.Key, padding);
  }
}

// A response has no query of its own, so the "query" placement adds nothing here.
void ApplyXPaddingToResponse(Header& response, int length, const PaddingPlacement& p) {
  if (p.Placement == "header" || p.Placement == "queryInHeader") {
    ApplyXPaddingToHeader(&response, length, p);
    return;
  }
  if (p.Placement == "cookie") {
    std::string padding = GeneratePadding(p.Method, length);
    if (p.Key.empty() || padding.empty()) return;
    response["Set-Cookie"].push_back(p.Key + "=" + padding + "; Path=/");
  }
}

std::string ExtractXPaddingFromRequest(const Config& c, const Request& r, bool obfsMode) {
  if (!obfsMode) {
    std::string referer = GetHeader(r.Header, "Referer");
    if (referer.empty()) return r.URL.QueryValues().Get("x_padding");
    if (auto u = url::ParseURL(referer)) return u->QueryValues().Get("x_padding");
  }
  if (!c.XPaddingKey.empty()) {
    if (auto v = Cookie(r, c.XPaddingKey); v && !v->empty()) return *v;
  }
  if (!c.XPaddingHeader.empty()) {
    std::string v = GetHeader(r.Header, c.XPaddingHeader);
    if (!v.empty()) {
      if (c.XPaddingPlacement == "header") return v;
      if (auto u = url::ParseURL(v)) return u->QueryValues().Get(c.XPaddingKey);
    }
  }
  if (!c.XPaddingKey.empty()) {
    std::string v = r.URL.QueryValues().Get(c.XPaddingKey);
    if (!v.empty()) return v;
  }
  return {};
}

bool IsPaddingValid(const Config& c, std::string_view padding, int64_t min, int64_t max, std::string_view method) {
  if (padding.empty()) return false;
  // A max below 1 asks for the configured range; if that cannot be resolved, the caller's limits
  // stay.
  if (max < 1) {
    if (auto r = c.GetNormalizedXPaddingBytes()) {
      min = r->Min;
      max = r->Max;
    }
  }
  if (method != "tokenish") {
    auto n = int64_t(padding.size());
    return n >= min && n <= max;
  }
  auto n = int64_t(HuffmanEncodedSize(padding));
  // Allows the generator's two bytes of slack: a range of 100 to 200 accepts coded sizes from 98
  // to 202.
  return n >= std::max<int64_t>(0, min - 2) && n <= max + 2;
}

}  // namespace krav::transport::xhttp
