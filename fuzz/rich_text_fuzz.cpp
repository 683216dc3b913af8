// Any bytes as a panel body: the format guess and the address scan never
// read past the input, the spans put it back together byte for byte, and
// every link starts like an address, holds none of the stop characters
// and ends without trailing punctuation.
#include "fuzz_check.hpp"
#include "widgets/linkify.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rich_text_fuzz {

namespace {

bool startsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvix::widgets;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ContentFormat format = detectContentFormat(text);
  FUZZ_CHECK(format == ContentFormat::html || format == ContentFormat::markdown || format == ContentFormat::plain);
  FUZZ_CHECK((format == ContentFormat::html) == looksLikeHtml(text));
  if (format != ContentFormat::html) FUZZ_CHECK((format == ContentFormat::markdown) == looksLikeMarkdown(text));

  const auto spans = linkifySpans(text);
  std::string joined;
  const char* at = text.data();
  for (const TextSpan& span : spans) {
    FUZZ_CHECK(!span.text.empty());
    FUZZ_CHECK(span.text.data() == at);  // in order, no gap, no overlap
    at += span.text.size();
    joined += span.text;
    if (!span.isLink) continue;
    FUZZ_CHECK(startsNoCase(span.text, "http://") || startsNoCase(span.text, "https://") ||
               startsNoCase(span.text, "www"));
    FUZZ_CHECK(std::string_view(".,;:!?)]}>").find(span.text.back()) == std::string_view::npos);
    for (char c : span.text) FUZZ_CHECK(c != ' ' && c != '\n' && c != '"' && c != '<' && c != '>' && c != '\\');
    // Scanned again, a link is the same one link, unless cutting the
    // punctuation left its start alone ("www", "https://").
    const std::size_t head = startsNoCase(span.text, "https://") ? 8 : startsNoCase(span.text, "http://") ? 7 : 4;
    const auto again = linkifySpans(span.text);
    if (span.text.size() > head)
      FUZZ_CHECK(again.size() == 1 && again.front().isLink && again.front().text == span.text);
  }
  FUZZ_CHECK(joined == text);
  return 0;
}

}  // namespace rich_text_fuzz
