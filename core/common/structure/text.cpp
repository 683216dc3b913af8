/*
 * Parses integers, reals and Base64 from text, writes reals and Base64 back, and compares and
 * quotes text. Integer parsing has two stages: ParseIntLiteral yields a sign, a 64-bit magnitude
 * and an error kind, then ParseSigned or ParseUnsigned applies the width and words the error.
 * ParseReal checks the notation itself before handing the digits to std::from_chars, whose
 * accepted forms differ. No state is kept between calls, so their order does not matter.
 */
#include "common/structure/text.hpp"

#include "common/strings.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace krav::structure::text {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexLetter(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Letters run on past hexadecimal, so 'g' gives 16, and other characters give 99. ParseIntLiteral
// can therefore reject a wrong digit with one comparison against the base.
int DigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores only between digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  // saw holds the kind of the previous character: '^' for the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. An underscore needs '0' before it and a
  // digit after it, so "0x_1f" and "1_000" pass while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (LowerASCII(s[1]) == 'b' || LowerASCII(s[1]) == 'o' || LowerASCII(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c) || (hex && IsHexLetter(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Error SyntaxError(std::string_view s) { return errorf("parsing {}: invalid syntax", Quote(s)); }
Error RangeError(std::string_view s) { return errorf("parsing {}: value out of range", Quote(s)); }

// Decimal real syntax: digits with an optional point and exponent.
bool DecimalRealSyntax(std::string_view t, int* scale) {
  // Besides checking the syntax, this estimates the magnitude as the count of integer digits after
  // leading zeros plus the exponent: "1e400" gives 401 and "1e-400" gives -399. ParseReal uses
  // only the sign of it, to tell overflow from underflow.
  size_t i = 0, intDigits = 0, fracDigits = 0, significant = 0;
  bool leading = true;
  while (i < t.size() && IsDigit(t[i])) {
    if (t[i] != '0') leading = false;
    if (!leading) ++significant;
    ++i, ++intDigits;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return false;
  long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    size_t expDigits = 0;
    while (i < t.size() && IsDigit(t[i])) {
      // Once exp reaches 100000, further digits are consumed but not added, so a long exponent
      // cannot overflow it.
      if (exp < 100000) exp = exp * 10 + (t[i] - '0');
      ++i, ++expDigits;
    }
    if (expDigits == 0) return false;
    if (neg) exp = -exp;
  }
  *scale = static_cast<int>(static_cast<long>(significant) + exp);
  return i == t.size();
}

// Reads one code point at i and moves i past it; i must be below s.size(). cont checks the bounds
// before reading, so a sequence cut off by the end counts as invalid. An invalid byte advances i
// by one, and decoding resumes at the next byte.
uint32_t DecodeRune(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  const auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    ++i;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    uint32_t r = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return r;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    uint32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // Rejects overlong forms, whose value would fit in two bytes, and surrogates; both fall
    // through to the invalid-byte result.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      i += 3;
      return r;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    uint32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      i += 4;
      return r;
    }
  }
  ++i;
  return 0x80000000u | c;  // an invalid byte, kept distinct from every rune
}

// One representative of each simple case-folding orbit of the letters that
// configuration keys can plausibly hold.
uint32_t FoldRune(uint32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r == 0x178) return 0xFF;
  if (r == 0x17F) return 's';
  if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177))
    return r | 1u;
  // In these blocks the capital is the odd code point, so 0x139 becomes 0x13A. In the ranges above
  // it is the even one, so 0x100 becomes 0x101.
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1u) ? r + 1 : r;
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;
  if (r == 0x3C2) return 0x3C3;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r == 0x212A) return 'k';
  if (r == 0x212B) return 0xE5;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// A lone "0" stays decimal, since a prefix needs two characters. "017" is octal and gives 15,
// while "08" and a bare "0x" are syntax errors. After a range error the magnitude is not usable.
IntLiteral ParseIntLiteral(std::string_view s, bool allowSign) {
  IntLiteral out;
  size_t i = 0;
  if (allowSign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    i = 1;
  }
  const std::string_view body = s.substr(i);
  if (body.empty()) {
    out.error = NumError::Syntax;
    return out;
  }
  unsigned base = 10;
  size_t start = 0;
  if (body.size() >= 2 && body[0] == '0') {
    switch (LowerASCII(body[1])) {
      case 'x': base = 16, start = 2; break;
      case 'o': base = 8, start = 2; break;
      case 'b': base = 2, start = 2; break;
      default: base = 8, start = 1; break;
    }
  }
  if (body.find('_') != std::string_view::npos && !UnderscoresOK(body)) {
    out.error = NumError::Syntax;
    return out;
  }
  const std::string_view digits = body.substr(start);
  bool any = false, overflow = false;
  uint64_t n = 0;
  for (char c : digits) {
    if (c == '_') continue;
    const int d = DigitValue(c);
    if (d >= static_cast<int>(base)) {
      out.error = NumError::Syntax;
      return out;
    }
    any = true;
    // Tests before multiplying, so n never wraps. With n at 1844674407370955161 in base 10, a
    // digit 5 still reaches the 64-bit maximum, while a 6 sets overflow. The loop goes on after an
    // overflow so that a bad character further along is reported as a syntax error, not a range
    // error.
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) overflow = true;
    else n = n * base + static_cast<uint64_t>(d);
  }
  if (!any) {
    out.error = NumError::Syntax;
    return out;
  }
  out.magnitude = n;
  if (overflow) out.error = NumError::Range;
  return out;
}

Result<int64_t> ParseSigned(std::string_view s, int bits) {
  const IntLiteral lit = ParseIntLiteral(s, true);
  if (lit.error == NumError::Syntax) return SyntaxError(s);
  if (lit.error == NumError::Range) return RangeError(s);
  // bits must lie in 1 to 64. The negative side reaches one further: with 8 bits the limit is 128,
  // so "-128" passes and "128" is out of range.
  const uint64_t limit = uint64_t{1} << (bits - 1);
  if (lit.negative ? lit.magnitude > limit : lit.magnitude >= limit) return RangeError(s);
  // Negating in unsigned arithmetic avoids signed overflow for the lowest value, whose magnitude
  // 2^63 does not fit in int64_t.
  if (lit.negative) return static_cast<int64_t>(uint64_t{0} - lit.magnitude);
  return static_cast<int64_t>(lit.magnitude);
}

Result<uint64_t> ParseUnsigned(std::string_view s, int bits) {
  const IntLiteral lit = ParseIntLiteral(s, false);
  if (lit.error == NumError::Syntax) return SyntaxError(s);
  if (lit.error == NumError::Range) return RangeError(s);
  // Shifting a 64-bit value by 64 is undefined, so that width skips the test; the literal already
  // fits.
  if (bits < 64 && lit.magnitude >= (uint64_t{1} << bits)) return RangeError(s);
  return lit.magnitude;
}

Result<double> ParseReal(std::string_view s, int bits) {
  std::string_view t = s;
  bool negative = false;
  // The sign is taken off here because std::from_chars refuses a leading plus. Errors still quote
  // s, sign included.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  const auto signed_ = [&](double v) { return negative ? -v : v; };
  std::string lower;
  for (char c : t) lower.push_back(LowerASCII(c));
  if (lower == "inf" || lower == "infinity") return signed_(std::numeric_limits<double>::infinity());
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (t.empty()) return SyntaxError(s);

  if (t.size() > 2 && t[0] == '0' && LowerASCII(t[1]) == 'x') {
    if (!UnderscoresOK(t)) return SyntaxError(s);
    // std::from_chars takes neither underscores nor the "0x" prefix, so both are dropped first.
    // "0x1_0p-2" becomes "10p-2", which is 16 / 4 = 4.
    std::string digits;
    for (char c : t.substr(2))
      if (c != '_') digits.push_back(c);
    // A hexadecimal real needs its binary exponent.
    if (digits.find_first_of("pP") == std::string::npos || digits.empty() ||
        !(IsDigit(digits[0]) || IsHexLetter(digits[0]) || digits[0] == '.'))
      return SyntaxError(s);
    const char* end = digits.data() + digits.size();
    if (bits == 32) {
      float f = 0;
      auto r = std::from_chars(digits.data(), end, f, std::chars_format::hex);
      if (r.ptr != end) return SyntaxError(s);
      if (r.ec == std::errc::result_out_of_range || std::isinf(f)) return RangeError(s);
      return signed_(static_cast<double>(f));
    }
    double d = 0;
    auto r = std::from_chars(digits.data(), end, d, std::chars_format::hex);
    if (r.ptr != end) return SyntaxError(s);
    if (r.ec == std::errc::result_out_of_range || std::isinf(d)) return RangeError(s);
    return signed_(d);
  }

  int scale = 0;
  if (!DecimalRealSyntax(t, &scale)) return SyntaxError(s);
  const char* begin = t.data();
  const char* end = t.data() + t.size();
  // Parsing straight to float rounds once; going through double could round twice and land on a
  // neighbouring float.
  if (bits == 32) {
    float f = 0;
    auto r = std::from_chars(begin, end, f, std::chars_format::general);
    // std::from_chars reports overflow and underflow with the same error code, so scale decides:
    // "1e400" is a range error and "-1e-400" becomes negative zero.
    if (r.ec == std::errc::result_out_of_range) {
      if (scale > 0) return RangeError(s);
      return signed_(0.0);
    }
    if (r.ec != std::errc() || r.ptr != end) return SyntaxError(s);
    return signed_(static_cast<double>(f));
  }
  double d = 0;
  auto r = std::from_chars(begin, end, d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    if (scale > 0) return RangeError(s);
    return signed_(0.0);
  }
  if (r.ec != std::errc() || r.ptr != end) return SyntaxError(s);
  return signed_(d);
}

std::string FormatRealE(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r;
  // The cast makes the digits the shortest for a float: 0.1f prints as 1E-01, without the long
  // tail it has as a double.
  if (bits == 32) r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  else r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out(buf, r.ptr);
  for (char& c : out)
    if (c == 'e') c = 'E';
  return out;
}

std::string FormatReal(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  // Without a format argument std::to_chars picks the shorter of fixed and scientific notation,
  // and fixed on a tie, so 10000 prints as "10000" but 100000 as "1e+05".
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

int64_t RealToSigned(double v) noexcept {
  // The upper bound is 2^63 itself and exclusive, as the largest int64_t has no exact double. NaN
  // and values outside the range give the minimum.
  if (!std::isnan(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0)
    return static_cast<int64_t>(v);
  return std::numeric_limits<int64_t>::min();
}

uint64_t RealToUnsigned(double v) noexcept {
  if (!std::isnan(v)) {
    if (v >= 0 && v < 18446744073709551616.0) return static_cast<uint64_t>(v);
    // Negative values go through int64_t, so -1.0 wraps to 18446744073709551615. The bound written
    // here rounds to -2^63 as a double; that value itself falls to the return below, which yields
    // the same bits.
    if (v < 0 && v > -9223372036854775809.0) return static_cast<uint64_t>(static_cast<int64_t>(v));
  }
  return uint64_t{1} << 63;
}

// Collects four symbols into quantum and emits three bytes for each full group. A padded group is
// held back until the loop ends, since it yields fewer bytes, and once it is complete only line
// breaks may follow.
Result<std::vector<uint8_t>> DecodeBase64(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  int quantum[4];
  size_t filled = 0;
  size_t quantumStart = 0;
  size_t padding = 0;
  bool done = false;
  const auto bad = [](size_t at) { return errorf("illegal base64 data at input byte {}", at); };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' || c == '\n') continue;
    if (done) return bad(i);
    if (filled == 0) quantumStart = i;
    if (c == '=') {
      // Padding may only end a quantum of at least two symbols.
      if (filled < 2) return bad(i);
      ++padding;
      quantum[filled++] = 0;
      if (filled == 4) done = true;
      continue;
    }
    if (padding) return bad(i);
    const int v = Base64Value(c);
    if (v < 0) return bad(i);
    quantum[filled++] = v;
    if (filled == 4) {
      const uint32_t n = (static_cast<uint32_t>(quantum[0]) << 18) | (static_cast<uint32_t>(quantum[1]) << 12) |
                         (static_cast<uint32_t>(quantum[2]) << 6) | static_cast<uint32_t>(quantum[3]);
      out.push_back(static_cast<uint8_t>(n >> 16));
      out.push_back(static_cast<uint8_t>(n >> 8));
      out.push_back(static_cast<uint8_t>(n));
      filled = 0;
    }
  }
  // One '=' leaves two bytes and two leave one: "TWE=" gives "Ma" and "TQ==" gives "M".
  if (done) {
    const uint32_t n = (static_cast<uint32_t>(quantum[0]) << 18) | (static_cast<uint32_t>(quantum[1]) << 12) |
                       (static_cast<uint32_t>(quantum[2]) << 6);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (padding == 1) out.push_back(static_cast<uint8_t>(n >> 8));
    return out;
  }
  // The input ended inside a group. The error names the byte where that group began, so "TWFuTQ"
  // reports 4.
  if (filled != 0) return bad(quantumStart);
  return out;
}

std::string EncodeBase64(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(kBase64[(n >> 6) & 63]);
    out.push_back(kBase64[n & 63]);
  }
  // A single leftover byte fills two symbols, the low four bits of the second being zero: 0x4D
  // gives indexes 19 and 16, hence "TQ==".
  if (size - i == 1) {
    const uint32_t n = uint32_t{data[i]} << 16;
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out += "==";
  } else if (size - i == 2) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(kBase64[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  // The two texts advance by separate indexes, because letters that fold together may differ in
  // length: "k" takes one byte and the Kelvin sign three.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const uint32_t ra = DecodeRune(a, i);
    const uint32_t rb = DecodeRune(b, j);
    if (ra == rb) continue;
    // An invalid byte matches only the same invalid byte, which the line above has already
    // accepted.
    if ((ra | rb) & 0x80000000u) return false;
    if (FoldRune(ra) != FoldRune(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // With a signed char, bytes from 0x80 up would compare below 0x20 and be escaped; as unsigned
  // char, UTF-8 text passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace krav::structure::text
