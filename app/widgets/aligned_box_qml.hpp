// AlignedSizeReportingBox for QML: fills what it is given, lays its first
// child out at the child's implicit size (height at most the box's) and
// at x = width - childWidth * factor; `sizeChanged(size)` fires once per
// new child size. `clipDetails` is the side sheet's record made from the
// last reported size ({left, top, right, bottom}).
#pragma once

#include "widgets/aligned_box.hpp"

#include <QtCore/QPointer>
#include <QtCore/QSizeF>
#include <QtCore/QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

namespace tarvix::widgets {

class AlignedSizeReportingBox : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double factor READ factor WRITE setFactor NOTIFY factorChanged)
  Q_PROPERTY(QSizeF reportedSize READ reportedSize NOTIFY sizeChanged)
  Q_PROPERTY(QVariantMap clipDetails READ clipDetails NOTIFY sizeChanged)
  // Layouts run so far (each change of factor, box or child runs one).
  Q_PROPERTY(int layouts READ layouts NOTIFY laidOut)

 public:
  explicit AlignedSizeReportingBox(QQuickItem* parent = nullptr);

  double factor() const { return factor_; }
  void setFactor(double factor);
  QSizeF reportedSize() const;
  QVariantMap clipDetails() const;
  int layouts() const { return layouts_; }

  Q_INVOKABLE void forceLayout() { relayout(); }

 signals:
  void factorChanged();
  void sizeChanged(QSizeF size);
  void laidOut();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void geometryChange(const QRectF& now, const QRectF& before) override;

 private:
  void watch(QQuickItem* child);
  void relayout();

  AlignedSizeReporter reporter_;
  QPointer<QQuickItem> child_;
  double factor_ = 0;
  int layouts_ = 0;
  bool placing_ = false;
};

}  // namespace tarvix::widgets
