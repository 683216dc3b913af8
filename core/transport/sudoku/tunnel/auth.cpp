/*
 * Makes and checks the time-stamped tokens of the tunnel, and reads and writes the small texts
 * that carry early data. token and verifyValue both go through sign, so the two ends agree as long
 * as they pass the same mode, method and path. A token is the stamp followed by the tag, in the
 * URL alphabet of encodeRawURL. The stamp travels in the clear and the checker signs it again, so
 * no state is kept between calls.
 */
#include "transport/sudoku/tunnel/auth.hpp"

#include "transport/sudoku/text.hpp"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace krav::transport::sudoku::tunnel {

namespace {

int64_t unixSeconds(tunnelClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Most significant byte first: a stamp of 258 ends in the bytes 1 and 2. The layout must match the
// loop in verifyValue that reads it back.
void putStamp(uint8_t* p, int64_t stamp) {
  auto v = uint64_t(stamp);
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

}  // namespace

// Blanks around the key are cut before hashing, so " k" and "k" give the same authenticator. The
// label goes in front of the key in the SHA-256 input.
tunnelAuthPtr newTunnelAuth(std::string_view key, std::chrono::nanoseconds skew) {
  key = trimSpace(key);
  if (key.empty()) return nullptr;
  auto a = std::make_shared<tunnelAuth>();
  std::string material(kTunnelAuthLabel);
  material.append(key);
  unsigned len = 0;
  EVP_Digest(material.data(), material.size(), a->key.data(), &len, EVP_sha256(), nullptr);
  a->skew = skew <= std::chrono::nanoseconds::zero() ? std::chrono::seconds(60) : skew;
  return a;
}

// The signed text is mode, method and path, each closed by a zero byte, then the 8 stamp bytes.
// Without the zero bytes "ab" with "c" would sign like "a" with "bc". An empty method counts as
// GET, and "post" signs like "POST".
std::array<uint8_t, 16> tunnelAuth::sign(std::string_view mode, std::string_view method, std::string_view path,
                                         int64_t stamp) const {
  std::string m(trimSpace(method));
  for (char& c : m)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (m.empty()) m = "GET";
  std::string msg;
  // The 11 is three zero bytes and the 8 bytes of the stamp.
  msg.reserve(mode.size() + m.size() + path.size() + 11);
  msg.append(mode).push_back('\0');
  msg.append(m).push_back('\0');
  msg.append(trimSpace(path)).push_back('\0');
  uint8_t be[8];
  putStamp(be, stamp);
  msg.append(reinterpret_cast<const char*>(be), 8);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), mac,
       &len);
  std::array<uint8_t, 16> out{};
  // Only the first half of the 32-byte HMAC is kept, which makes a token 8 + 16 = 24 bytes, or 32
  // characters.
  std::copy_n(mac, 16, out.begin());
  return out;
}

std::string tunnelAuth::token(std::string_view mode, std::string_view method, std::string_view path,
                              tunnelClock::time_point now) const {
  int64_t stamp = unixSeconds(now);
  std::array<uint8_t, 24> raw{};
  putStamp(raw.data(), stamp);
  auto tag = sign(mode, method, path, stamp);
  std::copy(tag.begin(), tag.end(), raw.begin() + 8);
  return encodeRawURL(raw);
}

std::string makeToken(const tunnelAuthPtr& a, std::string_view mode, std::string_view method,
                      std::string_view path, tunnelClock::time_point now) {
  return a ? a->token(mode, method, path, now) : std::string();
}

bool verifyValue(const tunnelAuthPtr& a, std::string_view value, std::string_view mode, std::string_view method,
                 std::string_view path, tunnelClock::time_point now) {
  if (!a) return true;
  value = trimSpace(value);
  if (value.empty()) return false;
  // The value is trimmed by now, so the scheme word and its space count only when at least one
  // more character follows. The comparison ignores case.
  if (value.size() > 7) {
    bool bearer = true;
    static constexpr std::string_view kBearer = "bearer ";
    for (size_t i = 0; i < 7; ++i) {
      char c = value[i];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != kBearer[i]) bearer = false;
    }
    if (bearer) {
      value = trimSpace(value.substr(7));
      if (value.empty()) return false;
    }
  }
  auto raw = decodeRawURL(value);
  if (!raw || raw->size() != 24) return false;
  uint64_t stamp = 0;
  for (int i = 0; i < 8; ++i) stamp = stamp << 8 | (*raw)[i];
  // Differences are taken in unsigned form so no stamp overflows the subtraction.
  uint64_t nowS = uint64_t(unixSeconds(now));
  // The stamp may lie on either side of now: with a skew of 60 s and now at 1000, stamps 940 to
  // 1060 pass. A fraction of a second in the skew is dropped.
  uint64_t diff = nowS >= stamp ? nowS - stamp : stamp - nowS;
  auto skewS = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(a->skew).count());
  if (diff > skewS) return false;
  // Signs with the stamp from the token, not with now, or every token would fail one second after
  // it was made.
  auto want = a->sign(mode, method, path, int64_t(stamp));
  // Collects the differences of all 16 bytes without an early exit, so the time taken does not
  // tell where the first mismatch lies.
  uint8_t acc = 0;
  for (size_t i = 0; i < 16; ++i) acc |= uint8_t(want[i] ^ (*raw)[8 + i]);
  return acc == 0;
}

std::string encodeRawURL(std::span<const uint8_t> p) {
  static const char* al = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  // Rounds up to the exact length: 4 bytes give (16 + 2) / 3 = 6 characters.
  s.reserve((p.size() * 4 + 2) / 3);
  size_t n = p.size();
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    s.push_back(al[v >> 18 & 63]);
    s.push_back(al[v >> 12 & 63]);
    if (i + 1 < n) s.push_back(al[v >> 6 & 63]);
    if (i + 2 < n) s.push_back(al[v & 63]);
  }
  return s;
}

Result<std::vector<uint8_t>> decodeRawURL(std::string_view s) {
  // Line breaks are skipped, as the usual decoders do; anything else outside
  // the alphabet (padding included) is an error at its offset.
  std::vector<uint8_t> out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int have = 0;
  size_t lastAt = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return errorf("illegal base64 data at input byte {}", i);
    acc = acc << 6 | uint32_t(v);
    lastAt = i;
    if (++have == 4) {
      out.push_back(uint8_t(acc >> 16));
      out.push_back(uint8_t(acc >> 8));
      out.push_back(uint8_t(acc));
      acc = 0;
      have = 0;
    }
  }
  // One leftover character holds 6 bits and cannot make a byte. Two hold 12 bits and give one
  // byte, three hold 18 and give two; the spare low bits are dropped unchecked.
  if (have == 1) return errorf("illegal base64 data at input byte {}", lastAt);
  if (have == 2) out.push_back(uint8_t(acc >> 4));
  if (have == 3) {
    out.push_back(uint8_t(acc >> 10));
    out.push_back(uint8_t(acc >> 2));
  }
  return out;
}

Result<std::string> setEarlyDataQuery(std::string_view rawURL, std::span<const uint8_t> payload) {
  if (payload.empty()) return std::string(rawURL);
  auto u = url::ParseURL(rawURL);
  if (!u) return u.error();
  auto q = u->QueryValues();
  // Old values go first, so the URL ends up with a single "ed".
  q.Del("ed");
  q.values.emplace_back("ed", encodeRawURL(payload));
  u->rawQuery = q.Encode();
  return u->String();
}

Result<std::vector<uint8_t>> parseEarlyDataQuery(const url::URL* u) {
  if (!u) return std::vector<uint8_t>{};
  // Needs a name of its own, since v is a view into it.
  const std::string raw = u->QueryValues().Get("ed");
  auto v = trimSpace(raw);
  if (v.empty()) return std::vector<uint8_t>{};
  return decodeRawURL(v);
}

// Returns the rest of the first line that starts with the prefix. An absent field and an empty one
// both come back as empty text.
std::string findAuthorizeField(std::span<const uint8_t> body, std::string_view prefix) {
  std::string_view text = trimSpace(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  while (true) {
    size_t nl = text.find('\n');
    auto line = trimSpace(text.substr(0, nl));
    if (line.starts_with(prefix)) return std::string(trimSpace(line.substr(prefix.size())));
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
}

Result<authorizeResponse> parseAuthorizeResponse(std::span<const uint8_t> body) {
  std::string_view text = trimSpace(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  // The token may start anywhere in the body and ends at the first character outside the URL
  // alphabet, so "token=ab;x" yields "ab".
  size_t at = text.find("token=");
  if (at == std::string_view::npos) return errorf("missing token");
  auto rest = text.substr(at + 6);
  size_t n = 0;
  while (n < rest.size()) {
    char c = rest[n];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) break;
    ++n;
  }
  if (n == 0) return errorf("empty token");
  authorizeResponse out;
  out.token.assign(rest.substr(0, n));
  auto ed = findAuthorizeField(body, "ed=");
  if (!ed.empty()) {
    auto p = decodeRawURL(ed);
    if (!p) return wrapf(p.error(), "decode early authorize payload failed: {}", p.error().Message());
    out.earlyPayload = std::move(*p);
  }
  return out;
}

}  // namespace krav::transport::sudoku::tunnel
