/*
 * Feeds a QML editor's properties into the menu rules and hands the outcome back as string keys.
 * Each draw reads the editor by property name, turns its selection offsets into lines and columns,
 * and lets the state decide. The state can close itself in that call, so `shown` may change
 * through draw as well as through hide.
 */
#include "widgets/editor_menu_qml.hpp"

namespace tarvix::widgets {
namespace {

QString keyOf(EditorMenuItem item) {
  switch (item) {
    case EditorMenuItem::copy: return QStringLiteral("copy");
    case EditorMenuItem::paste: return QStringLiteral("paste");
    case EditorMenuItem::cut: return QStringLiteral("cut");
    case EditorMenuItem::selectAll: return QStringLiteral("selectAll");
  }
  return {};
}

}  // namespace

void EditorMenuModel::show() {
  state_.show();
  items_.clear();
  emit changed();
}

void EditorMenuModel::hide() {
  state_.hide();
  items_.clear();
  emit changed();
}

QStringList EditorMenuModel::draw(QObject* editor) {
  if (!editor) {
    hide();
    return {};
  }
  const auto text = editor->property("text").toString();
  const auto lines = lineLengthsOf(text);
  const EditorMenuInput in{
      .hasSelectedText = !editor->property("selectedText").toString().isEmpty(),
      .readOnly = editor->property("readOnly").toBool(),
      .wholeTextSelected = wholeTextSelected(lines, editorPositionOf(text, editor->property("selectionStart").toInt()),
                                             editorPositionOf(text, editor->property("selectionEnd").toInt())),
  };
  QStringList items;
  // Nothing comes back when the menu is hidden or has just closed itself, and the stored keys are
  // then emptied too.
  for (auto item : state_.draw(in)) items.push_back(keyOf(item));
  items_ = items;
  // Emitted even when nothing differs, so a binding that calls draw and also reads `items` would
  // trigger itself.
  emit changed();
  return items;
}

QPointF EditorMenuModel::position(QPointF primary, const QVariant& secondary, double menuWidth, double menuHeight,
                                  double areaWidth, double areaHeight) const {
  std::optional<QPointF> below;
  if (secondary.isValid() && !secondary.isNull()) below = secondary.toPointF();
  return editorMenuPosition(primary, below, {menuWidth, menuHeight}, {areaWidth, areaHeight});
}

}  // namespace tarvix::widgets
