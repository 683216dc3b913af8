// Any text through the editor's lexers, line by line as the highlighter
// feeds them (the first byte picks YAML, JavaScript or JSON; YAML for most):
// the spans lie inside their line, in order, without overlap or empty
// ones; the state handed on is never negative and the same line in the same
// state lexes the same way; the fold regions lie inside the text, one per
// start line, in order.
#include "fuzz_check.hpp"
#include "pages/editor/code_lexer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace code_lexer_fuzz {

using namespace tarvix::pages::editor;

int TestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Language language = data[0] % 4 == 1 ? Language::javaScript : data[0] % 4 == 2 ? Language::json : Language::yaml;
  // Bytes are UTF-16 units: ASCII as it is, a 0xC0..0xFF byte with the next
  // one as a unit beyond ASCII (surrogates too).
  std::u16string text;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] >= 0xC0 && i + 1 < size) {
      text.push_back(char16_t((data[i] << 8) | data[i + 1]));
      ++i;
    } else {
      text.push_back(char16_t(data[i]));
    }
  }
  std::vector<LineShape> shapes;
  std::vector<Span> spans;
  std::vector<Span> again;
  int state = kStartState;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    const std::u16string_view line(text.data() + start, end - start);
    spans.clear();
    const int next = lexLine(language, line, state, spans);
    FUZZ_CHECK(next >= 0);
    int at = 0;
    for (const Span& s : spans) {
      FUZZ_CHECK(s.length > 0);
      FUZZ_CHECK(s.start >= at);
      FUZZ_CHECK(s.start + s.length <= int(line.size()));
      at = s.start + s.length;
    }
    again.clear();
    FUZZ_CHECK(lexLine(language, line, state, again) == next);
    FUZZ_CHECK(again == spans);
    const LineShape shape = lineShape(line, spans);
    FUZZ_CHECK(shape.indent >= -1 && shape.indent <= int(line.size()) + 1);
    FUZZ_CHECK(shape.brackets.size() <= line.size());
    shapes.push_back(shape);
    state = next;
    start = end + 1;
  }
  const auto regions = foldRegions(language, shapes);
  int previous = -1;
  for (const FoldRegion& r : regions) {
    FUZZ_CHECK(r.start > previous);
    FUZZ_CHECK(r.start < r.end);
    FUZZ_CHECK(r.end < int(shapes.size()));
    previous = r.start;
  }
  return 0;
}

}  // namespace code_lexer_fuzz
