// The code editor's selection menu: which items it offers for the editor's
// state, when a drawing closes it, and where it stands by the selection.
#pragma once

#include <QtCore/QPointF>
#include <QtCore/QSizeF>
#include <QtCore/QString>

#include <optional>
#include <span>
#include <vector>

namespace tarvix::widgets {

enum class EditorMenuItem { copy, paste, cut, selectAll };

struct EditorPosition {
  int line = 0;
  int column = 0;
};

struct EditorMenuInput {
  bool hasSelectedText = false;
  bool readOnly = false;
  bool wholeTextSelected = false;
};

// Copy, Paste, Cut, Select all, each when the editor's state allows it.
std::vector<EditorMenuItem> editorMenuItems(const EditorMenuInput& in);

// The whole text is selected when the selection runs from line 0, column 0
// to the last line's end (`lineLengths`: one entry per line).
bool wholeTextSelected(std::span<const int> lineLengths, EditorPosition start, EditorPosition end);
// The line lengths of a plain text and a position in it as line and column.
std::vector<int> lineLengthsOf(const QString& text);
EditorPosition editorPositionOf(const QString& text, int offset);

// One menu's life: hidden, shown and fresh, shown.
class EditorMenuState {
 public:
  bool shown() const { return shown_; }
  bool freshlyShown() const { return freshlyShown_; }
  void show() {
    hide();
    shown_ = true;
  }
  void hide() {
    shown_ = false;
    freshlyShown_ = true;
  }
  // One drawing: the items to show, none when the menu closed itself (an
  // empty selection after the first drawing, or nothing to offer).
  std::vector<EditorMenuItem> draw(const EditorMenuInput& in);

 private:
  bool shown_ = false;
  bool freshlyShown_ = true;
};

// Where the menu's top left goes in an overlay of `area`: centred above
// the primary anchor when it fits there, else below the secondary anchor
// (the origin when there is none); always inside the overlay.
QPointF editorMenuPosition(QPointF primary, std::optional<QPointF> secondary, QSizeF menu, QSizeF area);

}  // namespace tarvix::widgets
