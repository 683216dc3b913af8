// The format guess of panel bodies and the plain text's address spans, as
// case tables; the spans always put the input back together.
#include "widgets/linkify.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace tarvix::widgets {
namespace {

// Turns the enum into text so that a failed case prints a readable name. The switch has no
// default, which lets a compiler warn when an enumerator is added; the final return serves values
// outside the enum.
const char* name(ContentFormat f) {
  switch (f) {
    case ContentFormat::html: return "html";
    case ContentFormat::markdown: return "markdown";
    case ContentFormat::plain: return "plain";
  }
  return "?";
}

TEST(ContentFormatGuess, CaseTable) {
  struct Case {
    const char* text;
    ContentFormat want;
  };
  // Many rows come in pairs on either side of a rule. Six # make a heading and seven do not; "a **
  // ** b" has a space between its markers and counts as bold, while "a ****" has nothing between
  // them. At a line start up to three asterisks count if another character follows, so "***x"
  // passes and "****x" and a lone "*" fail.
  const Case cases[] = {
      {"", ContentFormat::plain},
      {"Just words, nothing more.", ContentFormat::plain},
      {"<p>Hello</p>", ContentFormat::html},
      {"# Title\n<p>body</p>", ContentFormat::html},  // HTML wins over Markdown
      {"text <P>upper", ContentFormat::html},
      {"<PRE>x", ContentFormat::html},
      {"<code>x</code>", ContentFormat::html},
      {"<br/>", ContentFormat::html},
      {"<h1 class=x>", ContentFormat::html},
      {"<h7>x", ContentFormat::plain},
      {"<pa>x</pa>", ContentFormat::plain},    // p followed by another letter
      {"<p_x>", ContentFormat::plain},
      {"<p1>", ContentFormat::plain},
      {"<blockquotes>", ContentFormat::plain},
      {"< p>", ContentFormat::plain},
      {"</p>", ContentFormat::plain},          // only opening tags count
      {"a <p", ContentFormat::html},           // the name at the very end
      {"<pé>", ContentFormat::html},           // a non-ASCII letter is no word character
      {"# Heading", ContentFormat::markdown},
      {"###### six", ContentFormat::markdown},
      {"####### seven", ContentFormat::plain},
      {"#nospace", ContentFormat::plain},
      {"intro\n## second line", ContentFormat::markdown},
      {"- item", ContentFormat::markdown},
      {"words\n+ plus", ContentFormat::markdown},
      {"words\n   * indented", ContentFormat::markdown},
      {"a\n\n\t- after blank lines", ContentFormat::markdown},
      {"x - not at start", ContentFormat::plain},
      {"-no space", ContentFormat::plain},
      {"1. first", ContentFormat::markdown},
      {"list\n12. twelfth", ContentFormat::markdown},
      {"1.5 litres", ContentFormat::plain},
      {"version 1. x", ContentFormat::plain},
      {"a **bold** word", ContentFormat::markdown},
      {"a __bold__ word", ContentFormat::markdown},
      {"a ** ** b", ContentFormat::markdown},
      {"a ****", ContentFormat::plain},
      {"a __ b", ContentFormat::plain},
      {"see [docs](https://x.example)", ContentFormat::markdown},
      {"see [docs]\n(https://x.example)", ContentFormat::plain},
      {"see [](x)", ContentFormat::plain},
      {"see [a]()", ContentFormat::plain},
      {"see [a](b", ContentFormat::plain},
      {"```\ncode\n```", ContentFormat::markdown},
      {"use `ls` here", ContentFormat::markdown},
      {"empty `` ticks", ContentFormat::plain},
      {"*emphasis at line start", ContentFormat::markdown},
      {"***x", ContentFormat::markdown},
      {"****x", ContentFormat::plain},
      {"*", ContentFormat::plain},
      {"*\n", ContentFormat::markdown},  // a line end is another character
      {"a*b*c", ContentFormat::plain},   // a single asterisk inside a word
      {"line\r# after a carriage return", ContentFormat::markdown},
      {"line\xE2\x80\xA8# after U+2028", ContentFormat::markdown},
      {"\xE3\x80\x80- after an ideographic space", ContentFormat::markdown},
      {"#\xC2\xA0no-break space", ContentFormat::markdown},
  };
  for (const Case& c : cases) EXPECT_STREQ(name(detectContentFormat(c.text)), name(c.want)) << '"' << c.text << '"';
}

// Writes the spans as one string, links in [ ] and plain text in { }, so a case checks both the
// text and the place of each cut. Neighbouring plain spans are not merged here and show as two
// pairs of braces.
std::string render(std::string_view text) {
  std::string out;
  for (const TextSpan& s : linkifySpans(text)) {
    out += s.isLink ? "[" : "{";
    out += s.text;
    out += s.isLink ? "]" : "}";
  }
  return out;
}

TEST(LinkifySpans, CaseTable) {
  struct Case {
    const char* text;
    const char* want;  // {plain} [link]
  };
  const Case cases[] = {
      {"", ""},
      {"no address here", "{no address here}"},
      {"Visit www.example.com.", "{Visit }[www.example.com]{.}"},
      {"(see https://x.example/a)", "{(see }[https://x.example/a]{)}"},
      {"HTTP://UP.EXAMPLE and Www.mixed.case", "[HTTP://UP.EXAMPLE]{ and }[Www.mixed.case]"},
      {"官网https://a.example/p，欢迎访问", "{官网}[https://a.example/p]{，欢迎访问}"},
      {"地址：www.a.example中文", "{地址：}[www.a.example]{中文}"},
      {"https://a.example/x。下一句", "[https://a.example/x]{。下一句}"},
      {"「https://a.example」", "{「}[https://a.example]{」}"},
      {"“www.q.example”", "{“}[www.q.example]{”}"},
      {"<https://a.example/b>", "{<}[https://a.example/b]{>}"},
      {"say \"http://q.example\" now", "{say \"}[http://q.example]{\" now}"},
      {"end https://a.example/?q=1!?;", "{end }[https://a.example/?q=1]{!?;}"},
      {"[https://a.example/x]", "{[}[https://a.example/x]{]}"},
      {"two http://a.example,http://b.example", "{two }[http://a.example,http://b.example]"},
      {"http:// alone", "{http:// alone}"},
      {"www. alone", "{www. alone}"},
      {"www....", "[www]{....}"},
      {"ftp://no.example", "{ftp://no.example}"},
      {"xhttp://glued.example", "{x}[http://glued.example]"},
      {"tab\thttps://a.example\tafter", "{tab\t}[https://a.example]{\tafter}"},
      {"line\nhttps://a.example\n", "{line\n}[https://a.example]{\n}"},
      {"https://a.example/\xF0\x9F\x98\x80/x", "[https://a.example/\xF0\x9F\x98\x80/x]"},
      {"https://a.example\\path", "[https://a.example]{\\path}"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.text), c.want) << '"' << c.text << '"';
}

// Bad UTF-8 never stops the scan or loses a byte.
TEST(LinkifySpans, InvalidUtf8StaysInPlace) {
  // The stray bytes are a lone \xFF, a two-byte lead \xC3 followed by a space, and \xE4\xB8, a
  // three-byte character cut short by the end of the text.
  const std::string text = "a\xFFwww.x\xC3 b\xE4\xB8";
  std::string joined;
  for (const TextSpan& s : linkifySpans(text)) joined += s.text;
  EXPECT_EQ(joined, text);
  EXPECT_EQ(render(text), "{a\xFF}[www.x\xC3]{ b\xE4\xB8}");
}

// On ASCII the scanner agrees with the address and HTML expressions run by
// std::regex (ECMAScript), over texts built from the pieces that matter.
TEST(LinkifySpans, AgreesWithTheExpressionsOnAscii) {
  // At least one character must follow the prefix. The excluded set holds only ASCII stops,
  // whereas the scanner also stops at Chinese text and punctuation, so the two can be compared on
  // ASCII alone.
  const std::regex address(R"((?:https?://|www\.)[^\s"\\<>]+)", std::regex::icase | std::regex::ECMAScript);
  // The \b makes the name end where a word ends: "<pre" matches through pre and not through p, and
  // "<b1" does not match, since a digit is a word character.
  const std::regex html(R"(<(h[1-6]|p|br|ul|ol|li|div|span|strong|b|em|i|a|img|table|thead|tbody|tr|th|td|blockquote|pre|code|hr)\b)",
                        std::regex::icase | std::regex::ECMAScript);
  // The search finds the leftmost start from which the run reaches the end, so the whole run of
  // closing punctuation is cut at once.
  const std::regex trailing(R"([.,;:!?)\]}>]+$)", std::regex::ECMAScript);
  // The pieces are meant to collide: "<" before "p", "pre" or "b1" builds real and near-miss tag
  // names, and "x_" lengthens a name with word characters.
  const char* pieces[] = {"www.", "http://", "HTTPS://", "a", ".", ")", " ", "\"", "<", "p", "pre", ">", "x_", "\\", "b1"};
  constexpr int kPieces = sizeof pieces / sizeof *pieces;
  // A fixed seed gives the same texts on each run, so a failure can be repeated. Adding or
  // reordering pieces changes them all.
  std::uint32_t seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int k = 0; k < 6; ++k) {
      // Unsigned arithmetic wraps modulo 2^32 by definition. The first step gives 3554416254,
      // whose upper half is 54236; 54236 % 15 = 11 picks ">".
      seed = seed * 1103515245u + 12345u;
      // The upper bits are used because the low bits of such a generator repeat after very short
      // periods.
      text += pieces[(seed >> 16) % kPieces];
    }
    // The walk over the expression's matches, as std::regex gives them.
    std::string want;
    std::size_t end = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), address); it != std::sregex_iterator(); ++it) {
      const auto at = std::size_t(it->position());
      if (at > end) want += "{" + text.substr(end, at - end) + "}";
      std::smatch cut;
      // A named copy, because the match results hold iterators into the searched string and would
      // dangle with a temporary.
      const std::string match = it->str();
      const bool hasCut = std::regex_search(match, cut, trailing);
      // The link never becomes empty: a match begins with a letter, which the trailing set does
      // not contain.
      const std::size_t keep = hasCut ? std::size_t(cut.position()) : match.size();
      want += "[" + match.substr(0, keep) + "]";
      if (keep < match.size()) want += "{" + match.substr(keep) + "}";
      // Counts the whole match, cut tail included, as the tail is already written; stopping at the
      // link's end would repeat it in the next gap.
      end = at + match.size();
    }
    if (end < text.size()) want += "{" + text.substr(end) + "}";
    const std::string got = render(text);
    // Fatal, so the first text that differs ends the test and is printed, instead of up to 3000
    // failures.
    ASSERT_EQ(got, want) << text;
    ASSERT_EQ(looksLikeHtml(text), std::regex_search(text, html)) << text;
  }
}

}  // namespace
}  // namespace tarvix::widgets
