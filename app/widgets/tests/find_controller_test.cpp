// The editor's search as case tables: where queries match (letter case,
// expressions, empty and invalid ones), which match stays current after
// the text changes, the wrap at both ends, and the controller over a real
// QTextDocument (open, edit, toggle, close).
#include "widgets/find_controller_qml.hpp"
#include "widgets/find_matches.hpp"
#include "widgets/tests/gui_app.hpp"

#include <gtest/gtest.h>

#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtTest/QSignalSpy>

namespace tarvix::widgets {
namespace {

using Matches = std::vector<FindMatch>;

TEST(FindMatches, Table) {
  struct Case {
    const char* name;
    QString text;
    QString query;
    FindOptions options;
    Matches want;
  };
  // A match is a start and a length, and options left out are off, so a plain search ignores case.
  // The search resumes behind each match: "aa" in "aaaa" is found at 0 and 2, not at 1. With
  // expressions, "^" also matches after a newline, hence the match at 7.
  const Case cases[] = {
      {"empty query: nothing searched", "abc", "", {}, {}},
      {"plain, case ignored", "Proxy proxy PROXY", "proxy", {}, {{0, 5}, {6, 5}, {12, 5}}},
      {"plain, case kept", "Proxy proxy PROXY", "proxy", {.caseSensitive = true}, {{6, 5}}},
      {"plain matches do not overlap", "aaaa", "aa", {}, {{0, 2}, {2, 2}}},
      {"plain takes regex signs literally", "a.b axb", "a.b", {}, {{0, 3}}},
      {"regex", "a.b axb", "a.b", {.regex = true}, {{0, 3}, {4, 3}}},
      {"regex, case ignored", "Key: 1\nkey: 2", "^key", {.regex = true}, {{0, 3}, {7, 3}}},
      {"regex, case kept, line anchors", "Key: 1\nkey: 2", "^key", {.caseSensitive = true, .regex = true}, {{7, 3}}},
      {"regex: empty matches are skipped", "baab", "a*", {.regex = true}, {{1, 2}}},
      {"regex: invalid matches nothing", "a(b", "(", {.regex = true}, {}},
      {"no match", "abc", "x", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findMatches(c.text, c.query, c.options), c.want);
  }
}

TEST(FindMatches, CurrentAndWrap) {
  // The current match is the first one starting at or after the given position: 5 is the second
  // match itself, while 6 moves on to the one at 9. Without a position the first match is taken.
  const Matches three = {{0, 1}, {5, 1}, {9, 1}};
  EXPECT_EQ(currentAfterSearch({}, 3), std::nullopt);
  EXPECT_EQ(currentAfterSearch(three, std::nullopt), 0);
  EXPECT_EQ(currentAfterSearch(three, 5), 1);
  EXPECT_EQ(currentAfterSearch(three, 6), 2);
  EXPECT_EQ(currentAfterSearch(three, 10), 0);  // past the last: back to the first
  struct Case {
    int current, step, count, want;
  };
  // Stepping back from the first must give the last: 0 - 1 is -1, and C++'s remainder of that by 3
  // is still -1, not 2. With a single match both directions stay on it.
  for (const auto& c : {Case{2, 1, 3, 0}, Case{0, -1, 3, 2}, Case{1, 1, 3, 2}, Case{0, 1, 1, 0}, Case{0, -1, 1, 0}})
    EXPECT_EQ(wrapMatchIndex(c.current, c.step, c.count), c.want) << c.current << " " << c.step << " " << c.count;
  EXPECT_EQ(findCounterText(std::nullopt, 0), std::nullopt);
  // The index counts from zero and the text from one.
  EXPECT_EQ(findCounterText(2, 17), QStringLiteral("3/17"));
  EXPECT_EQ(findCounterText(0, 1), QStringLiteral("1/1"));
}

TEST(FindControllerDocument, Lifecycle) {
  testing::ensureGuiApp();
  // The first line takes 7 units and the indent 4, so "DOMAIN" spans 11 to 17. The next list line
  // starts at 31, which puts "domain" at 35.
  QTextDocument doc(QStringLiteral("rules:\n  - DOMAIN,a.com,DIRECT\n  - domain,b.com,Proxy\n"));
  // Declared after the document, so it is destroyed first and its document outlives it.
  FindController find;
  find.setTextDocument(&doc);
  QSignalSpy moved(&find, &FindController::currentMatchChanged);
  EXPECT_FALSE(find.active());
  find.setQuery(QStringLiteral("domain"));
  EXPECT_FALSE(find.hasResult()) << "no state before the search opens";

  find.openSearch();
  ASSERT_TRUE(find.hasResult());
  EXPECT_EQ(find.counterText(), QStringLiteral("1/2"));
  EXPECT_EQ(find.currentStart(), 11);
  EXPECT_EQ(find.currentEnd(), 17);
  find.next();
  EXPECT_EQ(find.counterText(), QStringLiteral("2/2"));
  find.next();
  EXPECT_EQ(find.counterText(), QStringLiteral("1/2"));
  find.previous();
  EXPECT_EQ(find.counterText(), QStringLiteral("2/2"));
  // Four changes: opening the search and the three steps after it.
  EXPECT_EQ(moved.count(), 4);

  // An edit before the current match keeps it current.
  QTextCursor(&doc).insertText(QStringLiteral("# top\n"));
  EXPECT_EQ(find.counterText(), QStringLiteral("2/2"));
  // The inserted line is 6 units long and shifts the match from 35 to 41; the search follows it
  // there instead of returning to the first.
  EXPECT_EQ(find.currentStart(), 6 + 35);

  find.toggleCaseSensitive();
  // Only the lower-case "domain" is left, so the same match at 41 is now the first of one.
  EXPECT_EQ(find.counterText(), QStringLiteral("1/1"));
  EXPECT_EQ(find.currentStart(), 6 + 35);
  find.next();
  EXPECT_EQ(find.counterText(), QStringLiteral("1/1"));

  find.toggleRegex();
  find.setQuery(QStringLiteral("[a-z]\\.com"));
  // Case still counts here, and the expression finds "a.com" at 24 and "b.com" at 48. A new query
  // starts at its first match, not at the one nearest the old position 41.
  EXPECT_EQ(find.counterText(), QStringLiteral("1/2"));
  find.setQuery(QStringLiteral("("));
  // An invalid expression leaves no result and an empty counter.
  EXPECT_FALSE(find.hasResult());
  EXPECT_EQ(find.counterText(), QString());

  find.setQuery(QStringLiteral("com"));
  EXPECT_TRUE(find.hasResult());
  find.close();
  EXPECT_FALSE(find.active());
  EXPECT_FALSE(find.hasResult());
  // Closing drops the matches but not the query, so reopening searches for "com" again and starts
  // at the first of two.
  EXPECT_EQ(find.matchCount(), 0);
  find.openSearch();
  EXPECT_EQ(find.counterText(), QStringLiteral("1/2")) << "the query and options stay";

  // A document going away leaves no result.
  find.setTextDocument(nullptr);
  EXPECT_FALSE(find.hasResult());
}

}  // namespace
}  // namespace tarvix::widgets
