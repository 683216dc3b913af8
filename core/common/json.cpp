/*
 * Writes boost::json values as compact text appended to the caller's string, and also parses text
 * and sorts object keys. WriteTo recurses through arrays and objects, passing strings and member
 * names to WriteString and doubles to WriteDouble. WriteString replaces invalid UTF-8 as it goes
 * instead of failing. Members come out in the order the object holds them, so sorted output needs
 * SortKeys first.
 */
#include "common/json.hpp"
#include "common/hex.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace krav::json {

namespace {

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  out.push_back(kHexDigits[(cp >> 12) & 0xF]);
  out.push_back(kHexDigits[(cp >> 8) & 0xF]);
  out.push_back(kHexDigits[(cp >> 4) & 0xF]);
  out.push_back(kHexDigits[cp & 0xF]);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 could only start overlong forms, and 80 to BF only continue a sequence;
  // they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    // F4 90 and up would lie above U+10FFFF, the last code point.
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void WriteDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no such numbers
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Zero is tested separately because it lies below 1e-6 and would otherwise print with an
  // exponent.
  bool fixed = a == 0 || (a >= 1e-6 && a < 1e21);
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // which fits the buffer in either format. A whole number gets no decimal point: 12.0 prints as
  // 12.
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         fixed ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (!fixed) {
    // 1e-07 -> 1e-7, as other JSON writers of this field print it.
    auto e = text.find('e');
    // The exponent has at least two digits, so only a leading zero is dropped: in 1e-07, e is 1
    // and text[3] is '0', while 1e-10 and 1e+21 stay as they are.
    if (e != std::string_view::npos && e + 3 < text.size() && text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return;
    }
  }
  out.append(text);
}

}  // namespace

void WriteString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendU(out, c); break;
        default:
          if (c < 0x20) AppendU(out, c); else out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    // Skipping a single byte lets decoding resume at the next valid character: E2 82 41 gives two
    // replacement escapes, then A.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 encode U+2028 and U+2029, which JSON allows raw but older JavaScript
    // treats as line ends inside string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      AppendU(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void WriteTo(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: {
      // The longest 64-bit values, signed or unsigned, take 20 characters, so the conversion
      // cannot run out of room.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::double_: WriteDouble(out, v.get_double()); break;
    case boost::json::kind::string: WriteString(out, v.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        WriteTo(out, e);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        WriteString(out, m.key());
        out.push_back(':');
        WriteTo(out, m.value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string Write(const boost::json::value& v) {
  std::string out;
  WriteTo(out, v);
  return out;
}

// Sorts by byte value, so "B" comes before "a", and leaves nested objects in their own order. Keys
// are copied because clear() destroys the originals, and reinserting in sorted order sets the new
// member order.
void SortKeys(boost::json::object& obj) {
  std::vector<std::pair<std::string, boost::json::value>> members;
  members.reserve(obj.size());
  for (auto& m : obj) members.emplace_back(std::string(m.key()), std::move(m.value()));
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  obj.clear();
  for (auto& [k, v] : members) obj.emplace(k, std::move(v));
}

// Malformed text comes back as a Generic error carrying only the parser's message, without the
// position.
Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return Error::New(ec.message());
  return v;
}

}  // namespace krav::json
