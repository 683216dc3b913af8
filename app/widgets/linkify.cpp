/*
 * Guesses a body's format with hand-written scans and cuts plain text into text and link spans.
 * HTML is tried first, then Markdown, whose line-start forms are checked in one pass before the
 * scans that look anywhere in the text. Scans that must know white space or line ends step by code
 * points through decodeAt; scans for ASCII marks can go byte by byte, because no byte of a
 * multi-byte UTF-8 character is below 0x80. Nothing is kept between calls, and the spans point
 * into the caller's text.
 */
#include "widgets/linkify.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarvix::widgets {
namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes
};

// Strict UTF-8; anything else is U+FFFD over one byte, so a scan always
// moves on and never reads past the end.
CodePoint decodeAt(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<std::uint8_t>(s[at]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  char32_t value = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms, and bytes from F5 up would pass U+10FFFF, so none
  // of them leads a sequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (at + need >= s.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<std::uint8_t>(s[at + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    value = (value << 6) | (b & 0x3F);
  }
  // The bytes E0 80 80 give 0, below min 0x800, so the overlong form is refused; ED A0 80 gives
  // the surrogate 0xD800.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0xFFFD, 1};
  return {value, need + 1};
}

// ECMAScript's \s.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool isLineEnd(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view s, std::size_t at, std::string_view prefix) {
  // at must not pass s.size(), or the subtraction wraps. prefix must be lower case, as only s is
  // folded.
  if (s.size() - at < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k)
    if (lower(s[at + k]) != prefix[k]) return false;
  return true;
}

// The line starts: 0 and every position after a line end.
template <class F>
bool anyLineStart(std::string_view s, F&& f) {
  std::size_t at = 0;
  bool lineStart = true;
  while (at <= s.size()) {
    // f is also asked at s.size() when the text is empty or ends in a line end, so it must check
    // bounds. "\r\n" counts as two line ends: "a\r\n" has the starts 0, 2 and 3.
    if (lineStart && f(at)) return true;
    if (at == s.size()) break;
    const CodePoint c = decodeAt(s, at);
    lineStart = isLineEnd(c.value);
    at += c.length;
  }
  return false;
}

// "**x**" / "__x__": the marker, at least one other byte, the marker again.
bool hasDoubled(std::string_view s, char mark) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != mark || s[i + 1] != mark) continue;
    std::size_t k = i + 2;
    while (k < s.size() && s[k] != mark) ++k;
    // "****" fails as nothing lies between the marks; "**a*b**" fails too, because the scan stops
    // at the single mark.
    if (k > i + 2 && k + 1 < s.size() && s[k + 1] == mark) return true;
  }
  return false;
}

// [label](target) within one line, label and target not empty.
bool hasInlineLink(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    // One line: [at, end).
    std::size_t end = at;
    std::size_t next = s.size();
    while (end < s.size()) {
      const CodePoint c = decodeAt(s, end);
      if (isLineEnd(c.value)) {
        next = end + c.length;
        break;
      }
      end += c.length;
    }
    const std::string_view line = s.substr(at, end - at);
    // The first "[" leaves the most room; the first "](" after a label
    // leaves the most room for the target.
    if (const auto open = line.find('['); open != std::string_view::npos) {
      // Searching from two past "[" keeps the label non-empty, and close + 3 does the same for the
      // target: "[](x)" and "[a]()" both fail.
      const auto close = line.find("](", open + 2);
      if (close != std::string_view::npos && line.find(')', close + 3) != std::string_view::npos) return true;
    }
    at = next;
  }
  return false;
}

bool hasInlineCode(std::string_view s) {
  std::size_t last = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '`') continue;
    // Each backtick is compared with the one just before it, so "``" alone is not code while "`a`"
    // is.
    if (last != std::string_view::npos && i > last + 1) return true;
    last = i;
  }
  return false;
}

bool isSpaceAt(std::string_view s, std::size_t at) { return at < s.size() && isSpace(decodeAt(s, at).value); }

bool endsAddress(char32_t c) {
  static constexpr std::array<char32_t, 19> kStops{U'，', U'。', U'、', U'；', U'：', U'！', U'？', U'（', U'）', U'【',
                                                   U'】', U'「', U'」', U'“', U'”', U'"', U'\\', U'<', U'>'};
  if (isSpace(c) || (c >= 0x4E00 && c <= 0x9FFF)) return true;
  for (char32_t stop : kStops)
    if (c == stop) return true;
  return false;
}

bool isTrailingPunctuation(char c) {
  switch (c) {
    case '.': case ',': case ';': case ':': case '!': case '?': case ')': case ']': case '}': case '>':
      return true;
    default:
      return false;
  }
}

// The length of the address starting at `at`, 0 when none starts there.
std::size_t addressAt(std::string_view s, std::size_t at) {
  std::size_t head = 0;
  if (startsWithNoCase(s, at, "http://")) {
    head = 7;
  } else if (startsWithNoCase(s, at, "https://")) {
    head = 8;
  } else if (startsWithNoCase(s, at, "www.")) {
    head = 4;
  } else {
    return 0;
  }
  std::size_t end = at + head;
  while (end < s.size()) {
    const CodePoint c = decodeAt(s, end);
    if (endsAddress(c.value)) break;
    end += c.length;
  }
  return end > at + head ? end - at : 0;
}

}  // namespace

bool looksLikeHtml(std::string_view s) {
  static constexpr std::array<std::string_view, 26> kNames{
      "h1",   "h2", "h3",     "h4", "h5", "h6",  "p",     "br",    "ul",    "ol", "li", "div",        "span",
      "strong", "b", "em",    "i",  "a",  "img", "table", "thead", "tbody", "tr", "th", "td", "blockquote"};
  static constexpr std::array<std::string_view, 3> kMore{"pre", "code", "hr"};
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '<') continue;
    // The name must be the whole run of word characters after "<".
    std::size_t end = i + 1;
    while (end < s.size() && isWordByte(s[end])) ++end;
    // A closing tag gives length 0, because "/" is no word byte. The limit of 10 fits both name[]
    // and the longest known name, "blockquote".
    const std::size_t length = end - i - 1;
    if (length == 0 || length > 10) continue;
    char name[10];
    for (std::size_t k = 0; k < length; ++k) name[k] = lower(s[i + 1 + k]);
    const std::string_view word(name, length);
    for (std::string_view known : kNames)
      if (word == known) return true;
    for (std::string_view known : kMore)
      if (word == known) return true;
  }
  return false;
}

bool looksLikeMarkdown(std::string_view s) {
  // Line-start forms; the optional white space before a bullet may span
  // lines, so later starts inside a run already tried are skipped.
  std::size_t bulletScanEnd = 0;
  const bool atLineStart = anyLineStart(s, [&](std::size_t at) {
    // Heading: one to six "#" and white space.
    std::size_t k = at;
    while (k < s.size() && s[k] == '#') ++k;
    if (k > at && k - at <= 6 && isSpaceAt(s, k)) return true;
    // One to three "*" and then anything but "*" (a line end too).
    k = at;
    while (k < s.size() && s[k] == '*') ++k;
    if (k > at && k - at <= 3 && k < s.size()) return true;
    // A numbered item.
    k = at;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    if (k > at && k < s.size() && s[k] == '.' && isSpaceAt(s, k + 1)) return true;
    // A bullet.
    if (at >= bulletScanEnd) {
      k = at;
      while (k < s.size()) {
        const CodePoint c = decodeAt(s, k);
        if (!isSpace(c.value)) break;
        k += c.length;
      }
      // A start inside this run would stop at the same k with the same answer. In "\n\nx" the
      // start at 0 scans to 2, the start at 1 is skipped and the one at 2 scans again; without the
      // skip, a long run of blank lines would cost quadratic time.
      bulletScanEnd = k;
      if (k < s.size() && (s[k] == '-' || s[k] == '*' || s[k] == '+') && isSpaceAt(s, k + 1)) return true;
    }
    return false;
  });
  return atLineStart || hasDoubled(s, '*') || hasDoubled(s, '_') || hasInlineLink(s) ||
         s.find("```") != std::string_view::npos || hasInlineCode(s);
}

ContentFormat detectContentFormat(std::string_view text) {
  if (looksLikeHtml(text)) return ContentFormat::html;
  if (looksLikeMarkdown(text)) return ContentFormat::markdown;
  return ContentFormat::plain;
}

std::vector<TextSpan> linkifySpans(std::string_view s) {
  std::vector<TextSpan> spans;
  std::size_t previousEnd = 0;
  std::size_t at = 0;
  while (at < s.size()) {
    const std::size_t length = addressAt(s, at);
    if (length == 0) {
      // One byte is enough: a step into the middle of a multi-byte character meets no ASCII
      // prefix.
      ++at;
      continue;
    }
    if (at > previousEnd) spans.push_back({s.substr(previousEnd, at - previousEnd), false});
    std::size_t linkLength = length;
    while (linkLength > 0 && isTrailingPunctuation(s[at + linkLength - 1])) --linkLength;
    spans.push_back({s.substr(at, linkLength), true});
    if (linkLength < length) spans.push_back({s.substr(at + linkLength, length - linkLength), false});
    // Both move past the trailing punctuation too, which already has its span; they differ only
    // while plain text is being passed.
    previousEnd = at = at + length;
  }
  if (previousEnd < s.size()) spans.push_back({s.substr(previousEnd), false});
  return spans;
}

}  // namespace tarvix::widgets
