// The page frame's search mode as a page sees it through onSearch, its
// keywords, its back gesture, and when an auto-scrolling list moves.
#include "widgets/scaffold.hpp"

#include <gtest/gtest.h>

namespace tarvix::widgets {
namespace {

// onSearch hears about text changes, not about the mode. Entering search reports nothing, the edit
// reports "ab", the first close reports "" for the cleared text, and the second close has nothing
// left to clear and stays quiet.
TEST(ScaffoldSearch, ButtonsAndBack) {
  std::vector<std::string> calls;
  ScaffoldSearch search([&](const std::string& t) { calls.push_back(t); });
  EXPECT_FALSE(search.searching());
  EXPECT_TRUE(search.allowBack());

  search.pressSearch();
  EXPECT_TRUE(search.searching());
  // Search mode starts with an empty text, which is distinct from having no query.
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
  // allowBack is not a plain query: while searching it refuses the back gesture and also leaves
  // search mode, reporting "" for the dropped "x". That is why the second call, two lines on,
  // returns true.
  EXPECT_FALSE(search.allowBack());
  EXPECT_FALSE(search.searching());
  EXPECT_TRUE(search.allowBack());
  EXPECT_EQ(calls, (std::vector<std::string>{"x", ""}));
  search.clearSearch();  // not searching: nothing
  EXPECT_EQ(calls.size(), 2u);
}

// Without a callback the search button does nothing, so the page can't get stuck in a mode that
// swallows the back gesture.
TEST(ScaffoldSearch, APageWithoutSearch) {
  ScaffoldSearch search;
  search.pressSearch();
  EXPECT_FALSE(search.searching());
  EXPECT_TRUE(search.allowBack());
}

// add and remove return whether the list changed. A duplicate or an empty word is refused, and the
// words keep the order in which they were added.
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

// Turning auto-scroll on moves the list even when the items are the same, with its own marked
// step. While it stays on, only differing items cause a scroll; when it is off, new items never
// do.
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

namespace tarvix::widgets {
namespace {

TEST(AppBarSearchUpdate, ChangeKeepOrClear) {
  int calls = 0;
  AppBarState current;
  current.actions = 2;
  current.editState = true;
  current.searchState = AppBarSearchState{[&](const std::string&) { ++calls; }, false, std::nullopt};

  // The keep marker keeps the search state; actions and edit state go.
  auto kept = updateAppBarSearchState(current, [](const auto&) -> SearchStateChange { return KeepSearchState{}; });
  ASSERT_TRUE(kept.searchState);
  EXPECT_FALSE(kept.searchState->query);
  EXPECT_EQ(kept.actions, 0u);
  EXPECT_FALSE(kept.editState);
  // Calling the kept callback shows that the page's own onSearch was carried over, not just some
  // engaged state.
  kept.searchState->onSearch("x");
  EXPECT_EQ(calls, 1);

  // Builds the new state from the one passed in, so it needs current to be untouched by the first
  // update. The empty string as query switches search on without text.
  auto on = updateAppBarSearchState(current, [](const std::optional<AppBarSearchState>& s) -> SearchStateChange {
    return AppBarSearchState{s->onSearch, true, std::string()};
  });
  EXPECT_EQ(on.searchState->query, std::optional<std::string>(""));
  EXPECT_TRUE(on.searchState->autoAddSearch);

  auto none = updateAppBarSearchState(current, [](const auto&) -> SearchStateChange { return std::nullopt; });
  EXPECT_FALSE(none.searchState);
}

TEST(CompactButtons, Settings) {
  EXPECT_EQ(compactTextButton(), (CompactButtonStyle{8, 0, 0, 0}));
  struct Case {
    // The expected icon size is 20 + 20 * scale, so only half of it grows with the text: 1.2 gives
    // 44, not 48, and 0.8 gives 36. Padding and density stay fixed.
    double scale, icon;
  } cases[] = {{1.0, 40}, {1.2, 44}, {2.0, 60}, {0.8, 36}};
  for (const auto& c : cases) {
    const auto s = compactIconButton(c.scale);
    EXPECT_DOUBLE_EQ(s.iconSize, c.icon) << c.scale;
    EXPECT_EQ(s.horizontalPadding, 4);
    EXPECT_EQ(s.verticalPadding, 0);
    EXPECT_EQ(s.density, -2);
  }
}

}  // namespace
}  // namespace tarvix::widgets
