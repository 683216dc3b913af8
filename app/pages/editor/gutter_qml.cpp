/*
 * Draws the line numbers and fold markers beside the text and turns presses in the marker column
 * into fold toggles. Painting, the `visibleLines` list and hit testing all take their geometry
 * from `rows()`, which reads the document's layout afresh on each call, so they agree on where a
 * line is. The setters store an input and ask for a repaint; signals from the controller and the
 * layout do the same. `relink()` has to follow a change of document, since the layout it listens
 * to belongs to that document.
 */
#include "pages/editor/gutter_qml.hpp"

#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>

#include <cmath>

namespace tarvix::pages::editor {

CodeGutter::CodeGutter(QQuickItem* parent) : QQuickPaintedItem(parent) {
  // A Quick item gets no mouse presses until it names the buttons it accepts.
  setAcceptedMouseButtons(Qt::LeftButton);
  updateWidth();
}

void CodeGutter::setController(EditorController* controller) {
  if (controller_ == controller) return;
  // Drops every connection from the old controller, which may live on and would otherwise keep
  // repainting this gutter.
  if (controller_) disconnect(controller_, nullptr, this, nullptr);
  controller_ = controller;
  if (controller_) {
    connect(controller_, &EditorController::linesChanged, this, [this] { updateWidth(); update(); });
    connect(controller_, &EditorController::foldsChanged, this, [this] { update(); });
    connect(controller_, &EditorController::documentChanged, this, &CodeGutter::relink);
  }
  relink();
  emit controllerChanged();
}

void CodeGutter::relink() {
  disconnect(layoutLink_);
  QTextDocument* doc = controller_ ? controller_->textDocument() : nullptr;
  if (doc && doc->documentLayout())
    layoutLink_ = connect(doc->documentLayout(), &QAbstractTextDocumentLayout::update, this, [this] { update(); });
  updateWidth();
  update();
}

void CodeGutter::setContentY(qreal y) {
  // The comparison is relative: against 0 only an exact 0 counts as equal, so the first small
  // scroll away from the top still gets through.
  if (qFuzzyCompare(contentY_, y)) return;
  contentY_ = y;
  emit geometryInputsChanged();
  update();
}

void CodeGutter::setTextTop(qreal y) {
  if (qFuzzyCompare(textTop_, y)) return;
  textTop_ = y;
  emit geometryInputsChanged();
  update();
}

void CodeGutter::setFont(const QFont& font) {
  if (font_ == font) return;
  font_ = font;
  updateWidth();
  emit geometryInputsChanged();
  update();
}

void CodeGutter::setCurrentLine(int line) {
  if (currentLine_ == line) return;
  currentLine_ = line;
  emit geometryInputsChanged();
  update();
}

void CodeGutter::updateWidth() {
  const int lines = controller_ ? std::max(1, controller_->lineCount()) : 1;
  // 99 lines give 2 digits and 100 give 3. The floor of 2 keeps the width steady over the first 99
  // lines, and the floor of 1 line above keeps 0 out of the logarithm.
  const int digits = std::max(2, int(std::log10(lines)) + 1);
  const QFontMetricsF metrics(font_);
  // Of the extra 12, `paint` leaves 6 between the number and the fold column; the rest is the left
  // margin.
  setImplicitWidth(std::ceil(metrics.horizontalAdvance(QLatin1Char('9')) * digits) + 12 + kFoldColumn);
}

std::vector<CodeGutter::Row> CodeGutter::rows() const {
  std::vector<Row> out;
  QTextDocument* doc = controller_ ? controller_->textDocument() : nullptr;
  if (!doc || !doc->documentLayout()) return out;
  auto* layout = doc->documentLayout();
  // The view's top in layout coordinates: with `contentY_` 100 and `textTop_` 8 it is 92, and a
  // block at 95 gets a row at y 3.
  const qreal top = contentY_ - textTop_;
  const qreal bottom = top + height();
  // The first line in view: block tops only grow with the number.
  int lo = 0;
  int hi = doc->blockCount() - 1;
  while (lo < hi) {
    // Rounds up because `lo = mid` must make progress: with `lo` 3 and `hi` 4, rounding down would
    // pick 3 forever.
    const int mid = (lo + hi + 1) / 2;
    const QRectF r = layout->blockBoundingRect(doc->findBlockByNumber(mid));
    if (r.top() <= top) lo = mid;
    else hi = mid - 1;
  }
  for (QTextBlock b = doc->findBlockByNumber(lo); b.isValid(); b = b.next()) {
    if (!b.isVisible()) continue;
    const QRectF r = layout->blockBoundingRect(b);
    if (r.top() > bottom) break;
    if (r.bottom() < top || r.height() <= 0) continue;
    // Only the block's first line gets the number (a wrapped block).
    const qreal lineHeight = b.layout() && b.layout()->lineCount() > 0 ? b.layout()->lineAt(0).height() : r.height();
    out.push_back({b.blockNumber(), r.top() - top, lineHeight});
  }
  return out;
}

QVariantList CodeGutter::visibleLines() const {
  QVariantList out;
  for (const Row& row : rows()) {
    // `rows()` is empty without a controller, so the loop body can use it unchecked.
    const QVariantMap region = controller_->regionAt(row.line);
    const QString fold = region.value("start").toInt() < 0 ? QStringLiteral("none")
                         : region.value("folded").toBool() ? QStringLiteral("folded")
                                                           : QStringLiteral("open");
    out.push_back(QVariantMap{{"line", row.line}, {"y", row.y}, {"height", row.height}, {"fold", fold}});
  }
  return out;
}

// On a wrapped block only the first visual line answers; the lines below it give -1.
int CodeGutter::lineAt(qreal y) const {
  for (const Row& row : rows())
    if (y >= row.y && y < row.y + row.height) return row.line;
  return -1;
}

void CodeGutter::paint(QPainter* painter) {
  if (!controller_) return;
  painter->setFont(font_);
  const qreal numberRight = width() - kFoldColumn - 6;
  for (const Row& row : rows()) {
    // A fresh copy per row, so the current line's bold does not carry over to the next number.
    QFont f = font_;
    f.setBold(row.line == currentLine_);
    painter->setFont(f);
    painter->setPen(row.line == currentLine_ ? markerColor_ : numberColor_);
    painter->drawText(QRectF(0, row.y, numberRight, row.height), Qt::AlignRight | Qt::AlignVCenter,
                      QString::number(row.line + 1));
    const QVariantMap region = controller_->regionAt(row.line);
    if (region.value("start").toInt() < 0) continue;
    // A small triangle: pointing down while open, right while folded.
    const qreal cx = width() - kFoldColumn / 2.0;
    const qreal cy = row.y + row.height / 2.0;
    // A row 12 high gives 3; from 18 upward the size stays at 4.5.
    const qreal s = std::min<qreal>(4.5, row.height / 4);
    QPolygonF marker;
    if (region.value("folded").toBool())
      marker << QPointF(cx - s / 2, cy - s) << QPointF(cx + s, cy) << QPointF(cx - s / 2, cy + s);
    else
      marker << QPointF(cx - s, cy - s / 2) << QPointF(cx + s, cy - s / 2) << QPointF(cx, cy + s);
    painter->setPen(Qt::NoPen);
    painter->setBrush(markerColor_);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->drawPolygon(marker);
  }
}

void CodeGutter::mousePressEvent(QMouseEvent* event) {
  const QPointF at = event->position();
  const int line = lineAt(at.y());
  // `toggleFold` comes last because it changes state: it runs only for a press on a row inside the
  // fold column. The repaint then comes through `foldsChanged`.
  if (!controller_ || line < 0 || at.x() < width() - kFoldColumn || !controller_->toggleFold(line)) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace tarvix::pages::editor
