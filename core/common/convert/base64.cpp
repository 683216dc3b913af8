// Base64 as subscriptions use it: both alphabets, with and without padding,
// line breaks skipped, and the whole quanta before a failure kept (callers
// that ignore the failure use that prefix).
#include "common/convert/converter.hpp"

#include <array>

namespace krav::convert {

namespace {

// Lies above 63, the largest digit value, so it cannot be mistaken for a digit.
constexpr uint8_t kInvalid = 0xff;

// Maps a character code to its 6-bit value, at compile time for the two tables below. '=' and line
// breaks stay kInvalid, which is how DecodeBase64Text notices them.
constexpr std::array<uint8_t, 256> MakeMap(std::string_view alphabet) {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

constexpr std::array<uint8_t, 256> kStdMap =
    MakeMap("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
constexpr std::array<uint8_t, 256> kURLMap =
    MakeMap("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// Turns n digits into n - 1 bytes. "TWFu" is 19, 22, 5, 46 and gives "Man"; "TWE" with n = 3 gives
// "Ma". Missing digits must be 0, and the spare low bits of the last digit are ignored.
void EmitQuantum(std::string& out, const uint8_t (&q)[4], size_t n) {
  uint32_t v = uint32_t(q[0]) << 18 | uint32_t(q[1]) << 12 | uint32_t(q[2]) << 6 | uint32_t(q[3]);
  if (n >= 2) out.push_back(static_cast<char>(v >> 16));
  if (n >= 3) out.push_back(static_cast<char>(v >> 8 & 0xff));
  if (n >= 4) out.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

Base64Decoded DecodeBase64Text(std::string_view s, Base64Alphabet alphabet, bool padded) {
  const auto& map = alphabet == Base64Alphabet::Std ? kStdMap : kURLMap;
  Base64Decoded r;
  r.bytes.reserve(s.size() / 4 * 3 + 3);
  size_t si = 0;
  auto fail = [&](size_t at) {
    r.ok = false;
    r.errorAt = at;
    return r;
  };
  while (true) {
    uint8_t q[4] = {0, 0, 0, 0};
    size_t j = 0;
    for (; j < 4; ++j) {
      if (si == s.size()) {
        if (j == 0) {
          r.ok = true;
          return r;
        }
        // A single digit holds 6 bits, too few for a byte, so it fails in either mode; two or
        // three digits may end the input only when it is unpadded.
        if (j == 1 || padded) return fail(si - j);
        EmitQuantum(r.bytes, q, j);
        r.ok = true;
        return r;
      }
      char in = s[si++];
      uint8_t v = map[static_cast<uint8_t>(in)];
      if (v != kInvalid) {
        q[j] = v;
        continue;
      }
      if (IsLineBreak(in)) {
        // Offsets the loop's increment, so a line break takes no digit place. At j = 0 the
        // unsigned value wraps and the increment brings it back to 0.
        --j;
        continue;
      }
      if (in != '=' || !padded) return fail(si - 1);
      // Padding ends the input.
      if (j < 2) return fail(si - 1);
      // Two digits need "==", with line breaks allowed between the signs; three digits need a
      // single '='.
      if (j == 2) {
        while (si < s.size() && IsLineBreak(s[si])) ++si;
        if (si == s.size()) return fail(s.size());
        if (s[si] != '=') return fail(si - 1);
        ++si;
      }
      while (si < s.size() && IsLineBreak(s[si])) ++si;
      // Checked before the last quantum is written, so trailing data fails with only the earlier
      // whole quanta in the result.
      if (si < s.size()) return fail(si);
      EmitQuantum(r.bytes, q, j);
      r.ok = true;
      return r;
    }
    EmitQuantum(r.bytes, q, 4);
  }
}

namespace {

Result<std::string> Decoded(Base64Decoded d) {
  if (!d.ok) return errorf("illegal base64 data at input byte {}", d.errorAt);
  return std::move(d.bytes);
}

const Error& ErrInvalidBase64() {
  static const Error& e = *new Error(Error::New("invalid base64-encoded string"));
  return e;
}

}  // namespace

// The length, line breaks included, picks the mode: a multiple of 4 is read as padded. Text with
// '-' or '_' fails in the standard alphabet and gets its second chance in the URL one.
Result<std::string> TryDecodeBase64(std::string_view s) {
  bool padded = s.size() % 4 == 0;
  auto standard = DecodeBase64Text(s, Base64Alphabet::Std, padded);
  if (standard.ok) return std::move(standard.bytes);
  auto url = DecodeBase64Text(s, Base64Alphabet::URL, padded);
  if (url.ok) return std::move(url.bytes);
  return ErrInvalidBase64();
}

// Standard alphabet only, unlike TryDecodeBase64. A '=' fails the unpadded try and is accepted by
// the second, whose error is the one returned.
Result<std::string> tryDecodeBase64(std::string_view s) {
  auto raw = DecodeBase64Text(s, Base64Alphabet::Std, false);
  if (raw.ok) return std::move(raw.bytes);
  return Decoded(DecodeBase64Text(s, Base64Alphabet::Std, true));
}

// A list of plain links holds ':' characters, which are in neither alphabet, so it fails to decode
// and comes back unchanged.
std::string DecodeBase64(std::string_view body) {
  auto d = tryDecodeBase64(body);
  if (d.ok()) return std::move(d).value();
  return std::string(body);
}

// Lets decodeUrlSafe, which knows only the URL alphabet, read text written in either one.
std::string urlSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

// A failure gives an empty text, not the decoded prefix, and a '=' counts as a failure.
std::string decodeUrlSafe(std::string_view s) {
  auto d = DecodeBase64Text(s, Base64Alphabet::URL, false);
  return d.ok ? std::move(d.bytes) : std::string();
}

}  // namespace krav::convert
