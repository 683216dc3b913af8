// The page frame's search mode as a page sees it through onSearch, its
// keywords, its back gesture, and when an auto-scrolling list moves.
#include "widgets/scaffold.hpp"

#include <gtest/gtest.h>

namespace tarvix::widgets {
namespace {

TEST(ScaffoldSearch, ButtonsAndBack) {
  std::vector<std::string> calls;
  ScaffoldSearch search([&](const std::string& t) { calls.push_back(t); });
  EXPECT_FALSE(search.searching());
  EXPECT_TRUE(search.allowBack());

  search.pressSearch();
  EXPECT_TRUE(search.searching());
  EXPECT_EQ(search.query(), std::optional<std::string>(""));
  search.edit("ab");
  // With text, the first close only clears it; the second leaves.
  search.pressClose();
  EXPECT_TRUE(search.searching());
  search.pressClose();
  EXPECT_FALSE(search.searching());
  EXPECT_EQ(calls, (std::vector<std::string>{"ab", ""}));

  // Back while searching leaves search mode and keeps the page.
  calls.clear();
  search.pressSearch();
  search.edit("x");
  EXPECT_FALSE(search.allowBack());
  EXPECT_FALSE(search.searching());
  EXPECT_TRUE(search.allowBack());
  EXPECT_EQ(calls, (std::vector<std::string>{"x", ""}));
  search.clearSearch();  // not searching: nothing
  EXPECT_EQ(calls.size(), 2u);
}

TEST(ScaffoldSearch, APageWithoutSearch) {
  ScaffoldSearch search;
  search.pressSearch();
  EXPECT_FALSE(search.searching());
  EXPECT_TRUE(search.allowBack());
}

TEST(ScaffoldKeywords, NoDuplicates) {
  ScaffoldKeywords k;
  EXPECT_TRUE(k.add("dns"));
  EXPECT_FALSE(k.add("dns"));
  EXPECT_FALSE(k.add(""));
  EXPECT_TRUE(k.add("tcp"));
  EXPECT_EQ(k.words(), (std::vector<std::string>{"dns", "tcp"}));
  EXPECT_TRUE(k.remove("dns"));
  EXPECT_FALSE(k.remove("dns"));
  EXPECT_TRUE(k.remove("tcp"));
  EXPECT_TRUE(k.words().empty());
}

TEST(AutoScroll, StepAfterARebuild) {
  struct Case {
    bool wasOn, isOn, itemsDiffer;
    AutoScrollStep step;
  };
  const Case cases[] = {
      {false, false, true, AutoScrollStep::none},
      {true, false, true, AutoScrollStep::none},
      {false, true, false, AutoScrollStep::scrollMarked},
      {true, true, false, AutoScrollStep::none},
      {true, true, true, AutoScrollStep::scroll},
  };
  for (const auto& c : cases)
    EXPECT_EQ(autoScrollStep(c.wasOn, c.isOn, c.itemsDiffer), c.step) << c.wasOn << c.isOn << c.itemsDiffer;
}

}  // namespace
}  // namespace tarvix::widgets
