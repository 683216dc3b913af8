/*
 * Tests the regular expression wrapper: compiling with options, matching and replacing. Compiling
 * returns a handle or an error, so a bad pattern shows up before its first use. A match that
 * exceeds the engine's limit counts as no match and is logged.
 */
#include "common/regexp.hpp"

#include "common/log/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace krav::regexp {
namespace {

TEST(Regexp, MatchModes) {
  struct Case {
    std::string source;
    Options options;
    std::string text;
    bool match;
  };
  const Case cases[] = {
      {"^HK", {}, "HK 01", true},
      {"^HK", {}, "hk 01", false},
      {"^HK", {.caseless = true}, "hk 01", true},
      {"a.c", {.literal = true}, "a.c", true},
      {"a.c", {.literal = true}, "abc", false},
      {"a.c", {.literal = true}, "xa.c", false},
      {"ÄRGER", {.caseless = true, .literal = true}, "ärger", true},
      {"日本", {}, "\xff 日本", true},  // invalid UTF-8 in the text is no error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " / " + c.text);
    auto re = Regexp::Compile(c.source, c.options);
    ASSERT_TRUE(re.ok()) << re.error().Message();
    EXPECT_EQ((*re)->MatchString(c.text), c.match);
    EXPECT_EQ((*re)->String(), c.source);
  }
}

TEST(Regexp, BadPatternIsRefused) {
  auto re = Regexp::Compile("(ab");
  ASSERT_FALSE(re.ok());
  EXPECT_EQ(re.error().Message().rfind("error parsing regexp: ", 0), 0u);
  EXPECT_NE(re.error().Message().find("`(ab`"), std::string::npos);
}

// The pattern can split 60 letters into a and aa in a huge number of ways, and the final "!" makes
// each of them fail, so the engine reaches its limit. Two such matches give one warning, and the
// expression still works on ordinary text afterwards.
TEST(Regexp, LimitHitIsNoMatchLoggedOnceUnderOwner) {
  std::mutex mu;
  std::string lines;
  int warnings = 0;
  log::SetOutput([&](std::string_view line) {
    std::lock_guard l(mu);
    if (line.find("gave up") != std::string_view::npos) {
      lines += std::string(line);
      ++warnings;
    }
  });
  auto re = Regexp::Compile("^(a|aa)+$", {.owner = "Rule"});
  ASSERT_TRUE(re.ok());
  const std::string evil = std::string(60, 'a') + "!";
  EXPECT_FALSE((*re)->MatchString(evil));
  EXPECT_FALSE((*re)->MatchString(evil));
  EXPECT_TRUE((*re)->MatchString("aaaa"));
  // The output function refers to locals of this test, so it has to be removed before they go out
  // of scope.
  log::SetOutput(nullptr);
  EXPECT_EQ(warnings, 1);
  EXPECT_NE(lines.find("[Rule] regular expression `^(a|aa)+$` gave up"), std::string::npos);
}

// Groups can be named by number or by name, and "$$" stands for one dollar sign. A group that took
// no part gives nothing: for "ab", "<$2>" yields "<>" at a and "<b>" at b. The last row grows 300
// characters to 1200, so the result cannot be assumed to fit the input's size.
TEST(Regexp, ReplaceAllString) {
  struct Case {
    std::string source, text, target, want;
  };
  const Case cases[] = {
      {"(\\w+)-(\\d+)", "hk-1 us-22", "$2:${1}", "1:hk 22:us"},
      {"(?<cc>[a-z]+)", "jp", "[${cc}]", "[jp]"},
      {"x", "axbx", "$$", "a$b$"},
      {"(a)|(b)", "ab", "<$2>", "<><b>"},
      {"z", "abc", "q", "abc"},
      {".", std::string(300, 'a'), "bbbb", std::string(1200, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto re = Regexp::Compile(c.source);
    ASSERT_TRUE(re.ok());
    auto out = (*re)->ReplaceAllString(c.text, c.target);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(*out, c.want);
  }
}

}  // namespace
}  // namespace krav::regexp
