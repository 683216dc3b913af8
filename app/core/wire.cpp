/*
 * Checks and decodes what arrives from the core, measures text in UTF-16 units and masks bad lines
 * for the log. A reply passes UTF-8 validation, trimming, parsing and conversion in that order,
 * and the first failing step returns its error.
 */
#include "core/wire.hpp"

#include "foundation/helpers.hpp"
#include "foundation/json.hpp"

#include <cctype>
#include <utility>

namespace tarvix::core {

namespace {

// The length of the UTF-8 sequence at text[i], 0 when it is malformed.
std::size_t sequenceAt(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  // C0 and C1 could start only overlong forms, and F5 upwards only values beyond U+10FFFF, so they
  // are refused here.
  if (b >= 0xC2 && b <= 0xDF) n = 2, cp = b & 0x1F;
  else if (b >= 0xE0 && b <= 0xEF) n = 3, cp = b & 0x0F;
  else if (b >= 0xF0 && b <= 0xF4) n = 4, cp = b & 0x07;
  else return 0;
  // A sequence cut off by the end of the text is malformed; this also keeps the loop below within
  // bounds.
  if (i + n > text.size()) return 0;
  // Each continuation byte adds six bits: E2 80 A8 goes from 2 to 0x80 to 0x2028.
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = sequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // A lead byte from F0 up means a code point above U+FFFF, which takes a surrogate pair.
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

krav::Result<foundation::ActionResult> decodeCoreLine(std::string_view line) {
  if (!isValidUtf8(line)) return krav::Error::New("malformed UTF-8 in the core's line");
  std::string text = foundation::trimText(line);
  auto parsed = foundation::parseJson(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return krav::Error::New("the core's line is not a JSON object");
  // The data (megabytes for a large profile's proxies) is moved into the
  // result, not copied: the other fields are decoded without it.
  boost::json::value data;
  // A missing "data" and a null one both end up as null in the result.
  if (auto* d = parsed->as_object().if_contains("data")) data = std::exchange(*d, nullptr);
  auto result = foundation::fromJson<foundation::ActionResult>(*parsed);
  if (!result) return result.error();
  result->data = foundation::Json(std::move(data));
  return result;
}

krav::Result<foundation::CoreEvent> decodeCoreEvent(const foundation::Json& data) {
  if (!data.value().is_object()) return krav::Error::New("the event's data is not a JSON object");
  return foundation::fromJson<foundation::CoreEvent>(data.value());
}

std::string maskedPrefix(std::string_view line) {
  constexpr std::size_t kShown = 24;
  std::string out;
  for (std::size_t i = 0; i < line.size() && i < kShown; ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    // For example, {"id":"a1"} is shown as {"**":"**"}.
    if (std::isalnum(c)) out.push_back('*');
    else if (c >= 0x20 && c < 0x7F) out.push_back(static_cast<char>(c));
    else out.push_back('?');
  }
  if (line.size() > kShown) out += "...";
  return out;
}

}  // namespace tarvix::core
