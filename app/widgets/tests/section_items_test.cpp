/*
 * Checks how a group of views becomes a flat list of entries: an optional title first, then one
 * card per view in order. A group without views yields nothing, even with a title. The first test
 * compares whole lists, the second unpacks one card for its insets and radius.
 */
#include "widgets/section_items.hpp"

#include <gtest/gtest.h>

namespace tarvix::widgets {
namespace {

using Entry = SectionEntry<std::string>;

TEST(SectionItems, TitleThenCards) {
  const Insets titleInsets{16, 24, 8, 8};
  struct Case {
    const char* name;
    std::vector<std::string> views;
    std::optional<std::string> title;
    std::vector<Entry> expected;
  } cases[] = {
      {"no views, no title", {}, std::nullopt, {}},
      {"a title and no views gives nothing", {}, "General", {}},
      {"views without a title", {"a", "b"}, std::nullopt,
       {SectionCardEntry<std::string>{"a"}, SectionCardEntry<std::string>{"b"}}},
      {"title first", {"a"}, "General",
       {SectionTitleEntry{"General", titleInsets}, SectionCardEntry<std::string>{"a"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(sectionItems(c.views, c.title, titleInsets), c.expected) << c.name;
}

TEST(SectionItems, CardsAreFilledSectionCards) {
  // The element type is spelled out because it can't be deduced from a braced list.
  const auto out = sectionItems<std::string>({"a"}, std::nullopt, {});
  const auto& card = std::get<SectionCardEntry<std::string>>(out.at(0));
  EXPECT_EQ(card.insets, (Insets{16, 6, 16, 6}));
  EXPECT_EQ(card.radius, 20);
}

}  // namespace
}  // namespace tarvix::widgets
