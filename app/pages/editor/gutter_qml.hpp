// The editor's gutter (`CodeGutter`): the numbers of the lines in view and
// a fold marker column 20 wide, painted from the document's own layout so
// it lines up with the text, folded lines left out. A press on a marker
// folds or unfolds its region.
//   CodeGutter { controller: editorController; contentY: flick.contentY; textTop: area.topPadding }
#pragma once

#include "pages/editor/editor_qml.hpp"

#include <QtCore/QPointer>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtQuick/QQuickPaintedItem>

namespace tarvix::pages::editor {

class CodeGutter : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(tarvix::pages::editor::EditorController* controller READ controller WRITE setController NOTIFY controllerChanged)
  // The text's scroll offset and where its first line starts in the view.
  Q_PROPERTY(qreal contentY READ contentY WRITE setContentY NOTIFY geometryInputsChanged)
  Q_PROPERTY(qreal textTop READ textTop WRITE setTextTop NOTIFY geometryInputsChanged)
  Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY geometryInputsChanged)
  Q_PROPERTY(QColor numberColor MEMBER numberColor_ NOTIFY coloursChanged)
  Q_PROPERTY(QColor markerColor MEMBER markerColor_ NOTIFY coloursChanged)
  // The line (0-based) whose number is drawn stronger, -1 for none.
  Q_PROPERTY(int currentLine READ currentLine WRITE setCurrentLine NOTIFY geometryInputsChanged)
 public:
  static constexpr int kFoldColumn = 20;

  explicit CodeGutter(QQuickItem* parent = nullptr);

  EditorController* controller() const { return controller_; }
  void setController(EditorController* controller);
  qreal contentY() const { return contentY_; }
  void setContentY(qreal y);
  qreal textTop() const { return textTop_; }
  void setTextTop(qreal y);
  QFont font() const { return font_; }
  void setFont(const QFont& font);
  int currentLine() const { return currentLine_; }
  void setCurrentLine(int line);

  // The lines in view: {line, y, height, fold: "none"|"open"|"folded"}.
  Q_INVOKABLE QVariantList visibleLines() const;
  // The line drawn at y in the gutter, -1 for none.
  Q_INVOKABLE int lineAt(qreal y) const;

  void paint(QPainter* painter) override;

 signals:
  void controllerChanged();
  void geometryInputsChanged();
  void coloursChanged();

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  struct Row {
    int line;
    qreal y;
    qreal height;
  };
  std::vector<Row> rows() const;
  void relink();
  void updateWidth();

  QPointer<EditorController> controller_;
  QMetaObject::Connection layoutLink_;
  qreal contentY_ = 0;
  qreal textTop_ = 0;
  QFont font_;
  QColor numberColor_ = QColor(0x9d, 0x9d, 0x9f);
  QColor markerColor_ = QColor(0x69, 0x6c, 0x77);
  int currentLine_ = -1;
};

}  // namespace tarvix::pages::editor
