/*
 * Checks and normalises domain text before the trie sees it. Patterns go through
 * ValidAndSplitDomain, which yields lower-case labels and tolerates an empty first one; queries
 * are lowered by LowerText and then pass the stricter ValidQuery, which needs no split. Both share
 * the same outer checks, including a UTF-8 aware test for white space at either end.
 */
#include "component/trie/domain.hpp"

#include "common/strings.hpp"

#include <cstring>

namespace krav::component::trie {
namespace {

bool isSpaceRune(uint32_t r) noexcept {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The code point of a well-formed UTF-8 sequence of len bytes at s, or
// 0xFFFD for a malformed one.
uint32_t decode(const unsigned char* s, size_t len) noexcept {
  if (len == 1) return s[0] < 0x80 ? s[0] : 0xFFFD;
  // The mask keeps the lead byte's payload bits. For E3 80 80 it is 0x7F >> 3 = 0x0F, leaving 3;
  // two shifts by six give 0x3000, a space.
  uint32_t r = s[0] & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (s[i] & 0x3F);
  }
  return r;
}

// A stray continuation or invalid lead byte counts as length 1, which decode then turns into
// 0xFFFD.
size_t leadLen(unsigned char c) noexcept {
  return c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
}

bool firstIsSpace(std::string_view t) noexcept {
  auto s = reinterpret_cast<const unsigned char*>(t.data());
  size_t len = leadLen(s[0]);
  if (len > t.size()) return false;
  return isSpaceRune(decode(s, len));
}

bool lastIsSpace(std::string_view t) noexcept {
  auto s = reinterpret_cast<const unsigned char*>(t.data());
  size_t start = t.size() - 1;
  // Step back over at most three continuation bytes to the lead byte.
  for (size_t k = 0; k < 3 && start > 0 && (s[start] & 0xC0) == 0x80; ++k) --start;
  size_t len = t.size() - start;
  // The lead byte doesn't fit the bytes after it, so the last byte is judged alone. In "a"
  // followed by 0xA0 that byte is malformed, not a no-break space.
  if (leadLen(s[start]) != len) return isSpaceRune(s[t.size() - 1] < 0x80 ? s[t.size() - 1] : 0xFFFD);
  return isSpaceRune(decode(s + start, len));
}

// The checks of ValidAndSplitDomain that do not need the split.
bool validOuter(std::string_view d) noexcept {
  // The empty test must come first: the calls after it read the first and last byte.
  return !d.empty() && d.back() != '.' && !firstIsSpace(d) && !lastIsSpace(d);
}

}  // namespace

const Error& ErrInvalidDomain() {
  // Never destroyed, so the reference stays valid even during static destruction at exit.
  static const Error& e = *new Error(Error::New("invalid domain"));
  return e;
}

std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain) {
  if (!validOuter(domain)) return {{}, false};
  std::vector<std::string> labels;
  size_t start = 0;
  for (;;) {
    size_t dot = domain.find('.', start);
    std::string_view part = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Only the first label may be empty.
    if (part.empty() && !labels.empty()) return {{}, false};
    std::string& l = labels.emplace_back(part);
    for (char& c : l) c = LowerASCII(c);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {std::move(labels), true};
}

namespace detail {

LowerText::LowerText(std::string_view in) : size_(in.size()) {
  char* out;
  // Up to 256 bytes stay inside the object. data_ may thus point into the object itself, so a
  // bytewise copy would refer to the wrong buffer.
  if (in.size() <= sizeof(inline_)) {
    out = inline_;
  } else {
    heap_.resize(in.size());
    out = heap_.data();
  }
  for (size_t i = 0; i < in.size(); ++i) out[i] = LowerASCII(in[i]);
  data_ = out;
}

bool ValidQuery(std::string_view q) noexcept {
  // With both ends known not to be dots, an empty label can only show up as "..".
  if (!validOuter(q) || q.front() == '.') return false;
  return q.find("..") == std::string_view::npos;
}

}  // namespace detail

}  // namespace krav::component::trie
