/*
 * Passes calls from QML on to a ReorderGridState, turning Qt types into GridVec and back. One
 * changed signal serves the properties that can vary, so a handler reads again whatever it needs.
 * Translations have no property: they are read by index after the signal.
 */
#include "widgets/reorder_grid_qml.hpp"

#include <algorithm>

namespace tarvix::widgets {

namespace {
QVariantList toList(const std::vector<int>& v) {
  QVariantList out;
  out.reserve(qsizetype(v.size()));
  for (int i : v) out.append(i);
  return out;
}
}  // namespace

void ReorderGridModel::setMainAxisSpacing(double v) {
  // An equal value stays silent; a new one counts from the next relayout, as nothing is predicted
  // again here.
  if (state_.mainAxisSpacing == v) return;
  state_.mainAxisSpacing = v;
  emit changed();
}

void ReorderGridModel::setCrossAxisSpacing(double v) {
  if (state_.crossAxisSpacing == v) return;
  state_.crossAxisSpacing = v;
  emit changed();
}

QVariantList ReorderGridModel::order() const { return toList(state_.order()); }

void ReorderGridModel::reset(int count) {
  // A negative count would turn into a huge std::size_t, so it counts as 0.
  state_.reset(static_cast<std::size_t>(std::max(0, count)));
  emit changed();
}

void ReorderGridModel::resetDrag() {
  state_.resetDrag();
  emit changed();
}

void ReorderGridModel::captureLayout(const QVariantList& sizes, const QVariantList& topLefts, QPointF origin,
                                     QSizeF gridSize) {
  std::vector<GridVec> s;
  std::vector<GridVec> t;
  for (const QVariant& v : sizes) {
    const QSizeF z = v.toSizeF();
    s.push_back({z.width(), z.height()});
  }
  for (const QVariant& v : topLefts) {
    const QPointF p = v.toPointF();
    t.push_back({p.x(), p.y()});
  }
  state_.captureLayout(std::move(s), t, {origin.x(), origin.y()}, {gridSize.width(), gridSize.height()});
  emit changed();
}

void ReorderGridModel::startDrag(int index) {
  state_.startDrag(index);
  emit changed();
}

bool ReorderGridModel::updateTarget(int hovered) {
  const bool moved = state_.updateTarget(hovered);
  if (moved) emit changed();
  return moved;
}

QPointF ReorderGridModel::translation(int index) const {
  const auto& t = state_.translations();
  // The list is empty until a prediction runs.
  if (index < 0 || index >= static_cast<int>(t.size())) return {};
  return {t[index].x, t[index].y};
}

QVariantList ReorderGridModel::droppedOrder() const { return toList(state_.droppedOrder()); }

QVariantList ReorderGridModel::removeItem(int index) {
  // Built before the signal, so a handler that changes the state cannot alter the result.
  QVariantList out = toList(state_.removeItem(index));
  emit changed();
  return out;
}

}  // namespace tarvix::widgets
