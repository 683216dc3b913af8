// StaggeredGrid for QML: lays its visible children out with layoutStaggered
// at the grid's width; a child spans StaggeredGrid.crossAxisCellCount
// columns (attached, unset = 1). The grid's implicitHeight is the natural
// height (never below 0); content taller than a set height overflows and
// is then clipped to the grid (clip follows each layout).
#pragma once

#include "widgets/staggered.hpp"

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

#include <optional>

namespace tarvix::widgets {

class StaggeredGridAttached : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int crossAxisCellCount READ crossAxisCellCount WRITE setCrossAxisCellCount RESET
                 resetCrossAxisCellCount NOTIFY crossAxisCellCountChanged)

 public:
  using QObject::QObject;
  int crossAxisCellCount() const { return count_.value_or(1); }
  std::optional<int> count() const { return count_; }
  void setCrossAxisCellCount(int n);
  void resetCrossAxisCellCount();

 signals:
  void crossAxisCellCountChanged();

 private:
  std::optional<int> count_;
};

class StaggeredGrid : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  QML_ATTACHED(StaggeredGridAttached)
  Q_PROPERTY(int crossAxisCount READ crossAxisCount WRITE setCrossAxisCount NOTIFY configChanged)
  Q_PROPERTY(double mainAxisSpacing READ mainAxisSpacing WRITE setMainAxisSpacing NOTIFY configChanged)
  Q_PROPERTY(double crossAxisSpacing READ crossAxisSpacing WRITE setCrossAxisSpacing NOTIFY configChanged)
  Q_PROPERTY(bool overflow READ overflow NOTIFY laidOut)
  // A layout was asked for and has not run yet.
  Q_PROPERTY(bool layoutPending READ layoutPending NOTIFY laidOut)

 public:
  explicit StaggeredGrid(QQuickItem* parent = nullptr);
  static StaggeredGridAttached* qmlAttachedProperties(QObject* object);

  int crossAxisCount() const { return config_.crossAxisCount; }
  void setCrossAxisCount(int n);
  double mainAxisSpacing() const { return config_.mainAxisSpacing; }
  void setMainAxisSpacing(double v);
  double crossAxisSpacing() const { return config_.crossAxisSpacing; }
  void setCrossAxisSpacing(double v);
  bool overflow() const { return overflow_; }
  bool layoutPending() const { return pending_; }

  // Lays out now rather than at the next polish (tests and benchmarks).
  Q_INVOKABLE void forceLayout();

 signals:
  void configChanged();
  void laidOut();

 protected:
  void updatePolish() override;
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void geometryChange(const QRectF& next, const QRectF& old) override;

 private:
  void setConfig(StaggeredGridConfig next);
  void watch(QQuickItem* child);
  void requestLayout();

  StaggeredGridConfig config_;
  bool overflow_ = false;
  bool laying_ = false;
  bool pending_ = false;
};

}  // namespace tarvix::widgets
