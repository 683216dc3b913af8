/*
 * Works out the selection menu's items, lifetime and place from plain values. The two text helpers
 * break lines at the same separators, so their lengths and positions can be compared in
 * wholeTextSelected. EditorMenuState::draw passes the items through the shown and fresh flags and
 * may close the menu itself.
 */
#include "widgets/editor_menu.hpp"

#include <algorithm>

namespace tarvix::widgets {

std::vector<EditorMenuItem> editorMenuItems(const EditorMenuInput& in) {
  std::vector<EditorMenuItem> out;
  if (in.hasSelectedText) out.push_back(EditorMenuItem::copy);
  if (!in.readOnly) out.push_back(EditorMenuItem::paste);
  if (in.hasSelectedText && !in.readOnly) out.push_back(EditorMenuItem::cut);
  if (in.hasSelectedText && !in.wholeTextSelected) out.push_back(EditorMenuItem::selectAll);
  return out;
}

bool wholeTextSelected(std::span<const int> lineLengths, EditorPosition start, EditorPosition end) {
  if (lineLengths.empty()) return false;
  const int last = int(lineLengths.size()) - 1;
  return start.line == 0 && start.column == 0 && end.line == last && end.column == lineLengths.back();
}

std::vector<int> lineLengthsOf(const QString& text) {
  std::vector<int> out;
  int length = 0;
  for (const QChar c : text) {
    if (c == QLatin1Char('\n') || c == QChar::ParagraphSeparator) {
      out.push_back(length);
      length = 0;
    } else {
      ++length;
    }
  }
  // The last line has no separator after it, so it is added here: "ab\n" gives 2 and 0, and an
  // empty text gives one line of length 0.
  out.push_back(length);
  return out;
}

EditorPosition editorPositionOf(const QString& text, int offset) {
  EditorPosition at;
  const int end = std::clamp(offset, 0, int(text.size()));
  for (int i = 0; i < end; ++i) {
    if (text[i] == QLatin1Char('\n') || text[i] == QChar::ParagraphSeparator) {
      ++at.line;
      at.column = 0;
    } else {
      ++at.column;
    }
  }
  return at;
}

std::vector<EditorMenuItem> EditorMenuState::draw(const EditorMenuInput& in) {
  if (!shown_) return {};
  auto items = editorMenuItems(in);
  // The first drawing after show() passes without a selection, so Paste can stand alone; later
  // ones close the menu.
  if (freshlyShown_) {
    freshlyShown_ = false;
  } else if (!in.hasSelectedText) {
    hide();
    return {};
  }
  if (items.empty()) {
    hide();
    return {};
  }
  return items;
}

QPointF editorMenuPosition(QPointF primary, std::optional<QPointF> secondary, QSizeF menu, QSizeF area) {
  const auto inside = [&](double x, double y) {
    // The inner max keeps the upper bound from falling below 0 when the menu is larger than the
    // area, as std::clamp needs ordered bounds.
    return QPointF(std::clamp(x, 0.0, std::max(0.0, area.width() - menu.width())),
                   std::clamp(y, 0.0, std::max(0.0, area.height() - menu.height())));
  };
  const double x = primary.x() - menu.width() / 2;
  if (primary.y() - menu.height() >= 0) return inside(x, primary.y() - menu.height());
  const QPointF below = secondary.value_or(QPointF());
  return inside(below.x() - menu.width() / 2, below.y());
}

}  // namespace tarvix::widgets
