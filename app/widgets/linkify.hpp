// Bodies from the provider panel come without a declared format: this
// guesses one (HTML, Markdown or plain) and cuts plain text into text and
// web-address spans. Plain C++ over UTF-8 (no Qt, no regex engine), so the
// fuzz build compiles this file alone. Invalid UTF-8 counts as one
// replacement character per bad byte; spans always cover the input exactly.
#pragma once

#include <string_view>
#include <vector>

namespace tarvix::widgets {

enum class ContentFormat { html, markdown, plain };

// An opening tag of one of the common element names (h1..h6, p, br, ul,
// ol, li, div, span, strong, b, em, i, a, img, table, thead, tbody, tr, th,
// td, blockquote, pre, code, hr), any case, not followed by a letter, digit
// or "_": "<p>" and "<PRE" count, "<pa>" does not.
bool looksLikeHtml(std::string_view text);

// One of: "#" to "######" and a space at a line start; one to three "*" at
// a line start before another character; **bold** or __bold__; "-", "*" or
// "+" and a space after optional white space at a line start; digits, "."
// and a space at a line start; [label](target) on one line; "```"; `code`.
// Case-sensitive; a line starts at the text's start and after "\n", "\r",
// U+2028 and U+2029; white space is the ECMAScript set.
bool looksLikeMarkdown(std::string_view text);

// HTML first, then Markdown, else plain.
ContentFormat detectContentFormat(std::string_view text);

struct TextSpan {
  std::string_view text;  // a piece of the scanned text
  bool isLink = false;
  bool operator==(const TextSpan&) const = default;
};

// The text as plain and link spans, in order. An address starts with
// "http://", "https://" or "www." (any case) and runs up to white space, a
// CJK unified ideograph (U+4E00..U+9FFF), full-width punctuation (，。、；：！？
// （）【】「」“”), '"', '\\', '<' or '>'. Trailing ".,;:!?)]}>" leave the
// link as a plain span of their own. Empty text gives no spans.
std::vector<TextSpan> linkifySpans(std::string_view text);

}  // namespace tarvix::widgets
