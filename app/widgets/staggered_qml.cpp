#include "widgets/staggered_qml.hpp"

#include <QtQml/QQmlEngine>

namespace tarvix::widgets {

void StaggeredGridAttached::setCrossAxisCellCount(int n) {
  if (count_ == n) return;
  count_ = n;
  emit crossAxisCellCountChanged();
}

void StaggeredGridAttached::resetCrossAxisCellCount() {
  if (!count_) return;
  count_.reset();
  emit crossAxisCellCountChanged();
}

StaggeredGrid::StaggeredGrid(QQuickItem* parent) : QQuickItem(parent) {}

StaggeredGridAttached* StaggeredGrid::qmlAttachedProperties(QObject* object) {
  return new StaggeredGridAttached(object);
}

void StaggeredGrid::setConfig(StaggeredGridConfig next) {
  if (next == config_) return;  // compared by value: equal settings lay nothing out
  config_ = next;
  emit configChanged();
  requestLayout();
}

void StaggeredGrid::setCrossAxisCount(int n) {
  auto c = config_;
  c.crossAxisCount = n;
  setConfig(c);
}
void StaggeredGrid::setMainAxisSpacing(double v) {
  auto c = config_;
  c.mainAxisSpacing = v;
  setConfig(c);
}
void StaggeredGrid::setCrossAxisSpacing(double v) {
  auto c = config_;
  c.crossAxisSpacing = v;
  setConfig(c);
}

void StaggeredGrid::requestLayout() {
  if (laying_) return;
  pending_ = true;
  polish();
}

void StaggeredGrid::watch(QQuickItem* child) {
  connect(child, &QQuickItem::heightChanged, this, &StaggeredGrid::requestLayout);
  connect(child, &QQuickItem::visibleChanged, this, &StaggeredGrid::requestLayout);
  auto* attached = qobject_cast<StaggeredGridAttached*>(qmlAttachedPropertiesObject<StaggeredGrid>(child, true));
  if (attached) connect(attached, &StaggeredGridAttached::crossAxisCellCountChanged, this, &StaggeredGrid::requestLayout);
}

void StaggeredGrid::itemChange(ItemChange change, const ItemChangeData& data) {
  if (change == ItemChildAddedChange) {
    watch(data.item);
    requestLayout();
  } else if (change == ItemChildRemovedChange) {
    disconnect(data.item, nullptr, this, nullptr);
    requestLayout();
  }
  QQuickItem::itemChange(change, data);
}

void StaggeredGrid::geometryChange(const QRectF& next, const QRectF& old) {
  QQuickItem::geometryChange(next, old);
  if (next.width() != old.width()) requestLayout();
}

void StaggeredGrid::forceLayout() { updatePolish(); }

void StaggeredGrid::updatePolish() {
  QList<QQuickItem*> items;
  std::vector<std::optional<int>> spans;
  // A hidden grid hides every child: their own visibility shows only while
  // the grid is visible (a later show lays out again through their
  // visibleChanged). Repeaters only make children.
  const bool shown = isVisible();
  for (QQuickItem* child : childItems()) {
    if ((shown && !child->isVisible()) || child->inherits("QQuickRepeater")) continue;
    auto* attached = qobject_cast<StaggeredGridAttached*>(qmlAttachedPropertiesObject<StaggeredGrid>(child, false));
    items.append(child);
    spans.push_back(attached ? attached->count() : std::nullopt);
  }
  laying_ = true;
  StaggeredLayout l = layoutStaggered(config_, width(), spans, [&](std::size_t i, double w) {
    items[static_cast<qsizetype>(i)]->setWidth(w);
    return items[static_cast<qsizetype>(i)]->height();
  });
  for (qsizetype i = 0; i < items.size(); ++i) items[i]->setPosition({l.children[i].x, l.children[i].y});
  // Without children the natural height is -mainAxisSpacing; an item's
  // height cannot go below 0.
  setImplicitHeight(std::max(0.0, l.naturalHeight));
  laying_ = false;
  const bool over = l.naturalHeight > height() + 1e-9;
  pending_ = false;
  overflow_ = over;
  // Children that fit are painted as they are; an overflowing layout is
  // painted inside the grid's own rectangle.
  setClip(over);
  emit laidOut();
}

}  // namespace tarvix::widgets
