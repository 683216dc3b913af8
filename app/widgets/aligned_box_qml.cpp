/*
 * Connects the placement arithmetic to a live QML item. A new factor, a resize, or a change in the
 * watched child's implicit size leads to relayout(), which places the child and then emits the
 * signals. One child is watched at a time; further children are left where they are.
 */
#include "widgets/aligned_box_qml.hpp"

#include "widgets/section_items_qml.hpp"

namespace tarvix::widgets {

AlignedSizeReportingBox::AlignedSizeReportingBox(QQuickItem* parent) : QQuickItem(parent) {}

void AlignedSizeReportingBox::setFactor(double factor) {
  if (factor == factor_) return;
  factor_ = factor;
  emit factorChanged();
  relayout();
}

QSizeF AlignedSizeReportingBox::reportedSize() const {
  const auto last = reporter_.lastReported();
  return {last.width, last.height};
}

QVariantMap AlignedSizeReportingBox::clipDetails() const {
  return insetsMap(sideSheetClip(reporter_.lastReported()));
}

void AlignedSizeReportingBox::itemChange(ItemChange change, const ItemChangeData& data) {
  QQuickItem::itemChange(change, data);
  if (change == ItemChildAddedChange && !child_) watch(data.item);
  if (change == ItemChildRemovedChange && data.item == child_) {
    // Without this the removed child's size changes would keep running layouts for its successor.
    disconnect(child_, nullptr, this, nullptr);
    child_ = nullptr;
    const auto items = childItems();
    if (!items.isEmpty()) watch(items.first());
  }
}

void AlignedSizeReportingBox::geometryChange(const QRectF& now, const QRectF& before) {
  QQuickItem::geometryChange(now, before);
  // A move alone needs no layout, since the child's position is relative to this item.
  if (now.size() != before.size()) relayout();
}

void AlignedSizeReportingBox::watch(QQuickItem* child) {
  child_ = child;
  connect(child, &QQuickItem::implicitWidthChanged, this, &AlignedSizeReportingBox::relayout);
  connect(child, &QQuickItem::implicitHeightChanged, this, &AlignedSizeReportingBox::relayout);
  relayout();
}

void AlignedSizeReportingBox::relayout() {
  // Placing the child can change its implicit size (a binding on its
  // width); the outer run has the last word.
  if (!child_ || placing_) return;
  placing_ = true;
  const auto placed = reporter_.layout({width(), height()}, {child_->implicitWidth(), child_->implicitHeight()}, factor_);
  child_->setSize({placed.child.width, placed.child.height});
  child_->setPosition({placed.x, placed.y});
  placing_ = false;
  ++layouts_;
  emit laidOut();
  // Sent after placing_ is cleared and the reporter updated, so a handler reads the new
  // reportedSize and may start another layout.
  if (placed.reported) emit sizeChanged(QSizeF(placed.reported->width, placed.reported->height));
}

}  // namespace tarvix::widgets
