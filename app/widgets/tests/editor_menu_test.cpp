// The selection menu as case tables: the items per editor state, the
// whole-text rule in lines and columns, a menu's drawings from show to
// close, and its place by the selection.
#include "widgets/editor_menu.hpp"

#include <gtest/gtest.h>

namespace tarvix::widgets {
namespace {

using enum EditorMenuItem;
using Items = std::vector<EditorMenuItem>;

// The items are compared as ordered lists, so a menu with the right entries in another order fails
// too.
TEST(EditorMenuItems, Table) {
  struct Case {
    const char* name;
    // Filled by position in the rows below: something is selected, the editor is read-only, the
    // selection spans the whole text. Reordering the members would silently change what each row
    // means.
    EditorMenuInput in;
    Items want;
  };
  const Case cases[] = {
      {"editable, nothing selected: paste only", {false, false, false}, {paste}},
      {"read-only, nothing selected: nothing", {false, true, false}, {}},
      {"editable with a selection: all four", {true, false, false}, {copy, paste, cut, selectAll}},
      {"read-only with a selection: copy and select all", {true, true, false}, {copy, selectAll}},
      {"editable, whole text: no select all", {true, false, true}, {copy, paste, cut}},
      {"read-only, whole text: copy", {true, true, true}, {copy}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(editorMenuItems(c.in), c.want);
  }
}

TEST(EditorMenuItems, WholeText) {
  // Offsets 0 and 1 are "ab", 2 is the newline, 3 to 5 are "cde", 6 is the second newline and 7 is
  // the end. The trailing newline opens a third, empty line, hence the length 0 at the end of the
  // list.
  const QString text = QStringLiteral("ab\ncde\n");
  const auto lines = lineLengthsOf(text);
  EXPECT_EQ(lines, (std::vector<int>{2, 3, 0}));
  struct Case {
    int from, to;
    bool whole;
  };
  // Only 0 to 7 reaches both ends. Offset 6 is still on the "cde" line, before its newline, so
  // stopping there leaves the empty last line out; starting at 1 or 3 misses the beginning.
  for (const auto& c : {Case{0, 7, true}, Case{0, 6, false}, Case{1, 7, false}, Case{3, 7, false}}) {
    EXPECT_EQ(wholeTextSelected(lines, editorPositionOf(text, c.from), editorPositionOf(text, c.to)), c.whole)
        << c.from << ".." << c.to;
  }
  // Lines and columns count from zero: the second line starts at offset 3, so offset 5 is column 5
  // - 3 = 2.
  const auto at = editorPositionOf(text, 5);
  EXPECT_EQ(at.line, 1);
  EXPECT_EQ(at.column, 2);
  // An empty text counts as wholly selected, although its start and end are the same position.
  EXPECT_TRUE(wholeTextSelected(lineLengthsOf(QString()), {0, 0}, {0, 0}));
}

TEST(EditorMenuStateSteps, Table) {
  const EditorMenuInput empty{false, false, false}, selected{true, false, false}, readOnlyEmpty{false, true, false};
  struct Case {
    const char* name;
    std::vector<EditorMenuInput> drawings;
    // Needs one entry per drawing, because the loop indexes it with the drawing's number.
    std::vector<Items> want;  // per drawing
    bool shownAfter;
  };
  const Case cases[] = {
      {"paste on an empty selection stays for its first drawing", {empty}, {{paste}}, true},
      {"an empty selection closes it at the next drawing", {empty, empty}, {{paste}, {}}, false},
      {"a selection keeps it", {selected, selected}, {{copy, paste, cut, selectAll}, {copy, paste, cut, selectAll}}, true},
      {"deselecting closes it", {selected, empty, selected}, {{copy, paste, cut, selectAll}, {}, {}}, false},
      {"nothing to offer closes it at once", {readOnlyEmpty}, {{}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditorMenuState menu;
    // A hidden menu offers nothing even with a selection, and this drawing must not use up the
    // freshness that show() gives.
    EXPECT_TRUE(menu.draw(selected).empty()) << "hidden: no drawing";
    menu.show();
    EXPECT_TRUE(menu.freshlyShown());
    for (std::size_t i = 0; i < c.drawings.size(); ++i) EXPECT_EQ(menu.draw(c.drawings[i]), c.want[i]) << i;
    EXPECT_EQ(menu.shown(), c.shownAfter);
  }
  // A new show starts fresh again.
  EditorMenuState menu;
  menu.show();
  // The first drawing ends the fresh state. Without the second show() below, another drawing with
  // nothing selected would close the menu instead of offering paste.
  menu.draw(empty);
  EXPECT_FALSE(menu.freshlyShown());
  menu.show();
  EXPECT_TRUE(menu.freshlyShown());
  EXPECT_EQ(menu.draw(empty), Items{paste});
}

TEST(EditorMenuPlace, Table) {
  // With this menu, a centred place is the anchor's x minus 100, and a place above is its y minus
  // 40. The anchor (200, 100) gives (100, 60).
  const QSizeF menu(200, 40), area(400, 300);
  struct Case {
    const char* name;
    QPointF primary;
    std::optional<QPointF> secondary;
    QPointF want;
  };
  // An anchor at y 20 would put the top at -20, so the secondary anchor is used. The results are
  // then clamped to at most 400 - 200 = 200 across and 300 - 40 = 260 down: x 390 - 100 = 290
  // becomes 200, and y 290 becomes 260.
  const Case cases[] = {
      {"above the primary anchor, centred", {200, 100}, QPointF(200, 140), {100, 60}},
      {"no room above: below the secondary", {200, 20}, QPointF(150, 60), {50, 60}},
      {"no room above, no secondary: the origin", {200, 20}, std::nullopt, {0, 0}},
      {"kept inside at the right", {390, 100}, std::nullopt, {200, 60}},
      {"kept inside at the bottom", {200, 10}, QPointF(200, 290), {100, 260}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(editorMenuPosition(c.primary, c.secondary, menu, area), c.want);
  }
}

}  // namespace
}  // namespace tarvix::widgets
