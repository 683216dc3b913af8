/*
 * Checks Match against a table of patterns and texts, in which * stands for any run of characters,
 * even an empty one, and ? for exactly one.
 */
#include "component/wildcard/wildcard.hpp"

#include <gtest/gtest.h>

namespace krav::component::wildcard {
namespace {

TEST(WildcardTest, MatchTable) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  // A failed first attempt must not be final: *aab on aaaab fails while * takes no character or
  // one, and matches when it takes two.
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything.at.all", true},
      {"abc", "abc", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"*.example.com", "a.example.com", true},
      {"*.example.com", ".example.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "a.b.example.com", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "acb", false},
      {"a*", "a", true},
      {"a**", "a", true},
      {"*a", "bbba", true},
      {"*a", "bbab", false},
      {"?", "", false},
      {"??", "ab", true},
      {"*?", "", false},
      {"Example.*", "example.com", false},  // case matters
      {"*aab", "aaaab", true},
      {"chrome*.exe", "chrome_proxy.exe", true},
      {"chrome*.exe", "chrome.exe.bak", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

}  // namespace
}  // namespace krav::component::wildcard
