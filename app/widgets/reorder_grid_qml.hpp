// ReorderGridModel: the reorder grid's state (reorder_grid.hpp) for
// ReorderGrid.qml. The QML captures the laid-out boxes at a drag start or
// a removal and animates to the translations this predicts.
#pragma once

#include "widgets/reorder_grid.hpp"

#include <QtCore/QObject>
#include <QtCore/QPointF>
#include <QtCore/QSizeF>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

class ReorderGridModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double mainAxisSpacing READ mainAxisSpacing WRITE setMainAxisSpacing NOTIFY changed)
  Q_PROPERTY(double crossAxisSpacing READ crossAxisSpacing WRITE setCrossAxisSpacing NOTIFY changed)
  Q_PROPERTY(int dragIndex READ dragIndex NOTIFY changed)
  Q_PROPERTY(int targetIndex READ targetIndex NOTIFY changed)
  Q_PROPERTY(QSizeF dragSize READ dragSize NOTIFY changed)
  Q_PROPERTY(QPointF targetOffset READ targetOffset NOTIFY changed)
  Q_PROPERTY(QPointF gridOrigin READ gridOrigin NOTIFY changed)
  Q_PROPERTY(QVariantList order READ order NOTIFY changed)
  // The drop spring's run, in milliseconds.
  Q_PROPERTY(int dropDuration READ dropDuration CONSTANT)

 public:
  using QObject::QObject;

  double mainAxisSpacing() const { return state_.mainAxisSpacing; }
  void setMainAxisSpacing(double v);
  double crossAxisSpacing() const { return state_.crossAxisSpacing; }
  void setCrossAxisSpacing(double v);
  int dragIndex() const { return state_.dragIndex(); }
  int targetIndex() const { return state_.targetIndex(); }
  QSizeF dragSize() const { return {state_.dragSize().x, state_.dragSize().y}; }
  QPointF targetOffset() const { return {state_.targetOffset().x, state_.targetOffset().y}; }
  QPointF gridOrigin() const { return {state_.gridOrigin().x, state_.gridOrigin().y}; }
  QVariantList order() const;
  int dropDuration() const { return DropSpring::durationMs(); }

  Q_INVOKABLE void reset(int count);
  Q_INVOKABLE void resetDrag();
  // The view goes: no drag is left. Silent: nothing that listens may run
  // while the view is taken apart.
  Q_INVOKABLE void release() { state_.resetDrag(); }
  // sizes: QSizeF per item index; topLefts: global QPointF per item index.
  Q_INVOKABLE void captureLayout(const QVariantList& sizes, const QVariantList& topLefts, QPointF origin,
                                 QSizeF gridSize);
  Q_INVOKABLE void startDrag(int index);
  Q_INVOKABLE bool updateTarget(int hovered);
  // The translation item i animates to (zero when none was predicted).
  Q_INVOKABLE QPointF translation(int index) const;
  Q_INVOKABLE QVariantList droppedOrder() const;
  Q_INVOKABLE QVariantList removeItem(int index);
  // The spring's value (0 .. about 1) at ms into the drop.
  Q_INVOKABLE double dropProgress(double ms) const { return DropSpring::value(ms / 1000.0); }

 signals:
  void changed();

 private:
  ReorderGridState state_;
};

}  // namespace tarvix::widgets
