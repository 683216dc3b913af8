// The code editor's lexers: one line of YAML, JavaScript or JSON at a time,
// with the state a line hands to the next (a block scalar, a quoted string
// or a flow collection that goes on, a block comment, a template literal).
// Plain C++ over UTF-16 so the fuzz build, which has no Qt, takes it too.
// Also the shape of a line the folding needs (indentation, the brackets
// outside strings and comments) and the fold regions of a text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::pages::editor {

enum class Language : std::uint8_t { none, yaml, javaScript, json };

// The mode names callers give: "yaml", "javascript", "json".
std::optional<Language> languageFromName(std::string_view name);

// The token classes the theme colours (the highlight.js class names).
enum class Token : std::uint8_t {
  comment,
  keyword,
  string,
  number,
  literal,
  attr,      // a mapping key
  builtIn,
  meta,      // document markers, directives, block scalar indicators
  bullet,    // a sequence entry's "-"
  type,      // tags and anchors
  symbol,    // aliases
  regexp,
  title,     // a function's name
  subst,     // a template literal's ${...}
  punctuation,
};

struct Span {
  int start = 0;
  int length = 0;
  Token token = Token::punctuation;
  bool operator==(const Span&) const = default;
};

// The state at the start of a document (and after every complete line).
inline constexpr int kStartState = 0;

// Lexes one line (without its line break) in `state`, the state the line
// before ended in. Appends the line's spans, in order and not overlapping,
// and gives the state the line ends in (never negative).
int lexLine(Language language, std::u16string_view line, int state, std::vector<Span>& spans);

// What folding knows of a line.
struct LineShape {
  // Leading spaces (a tab counts as one), or -1 for a line that is blank or
  // only a comment (it neither opens nor ends an indented block).
  int indent = -1;
  // The brackets { } [ ] ( ) outside strings and comments, in order.
  std::u16string brackets;
  bool operator==(const LineShape&) const = default;
};
LineShape lineShape(std::u16string_view line, const std::vector<Span>& spans);

// A region that can be folded: the lines after `start` up to `end`
// (inclusive) are hidden; `start` stays visible.
struct FoldRegion {
  int start = 0;
  int end = 0;
  bool operator==(const FoldRegion&) const = default;
};

// YAML folds by indentation (a line followed by deeper lines, trailing
// blank lines left out); JavaScript and JSON by brackets that open on one
// line and close on a later one (the closing line stays visible). One
// region a start line (the outermost), ordered by start.
std::vector<FoldRegion> foldRegions(Language language, const std::vector<LineShape>& lines);

}  // namespace tarvix::pages::editor
