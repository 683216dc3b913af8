// The route plans and durations for QML (singleton `RoutePlanner`): a plan
// is a map {kind, type, maxWidth (absent when unbounded), blur,
// isScrollControlled}; options maps take the option names.
#pragma once

#include "widgets/routes.hpp"

#include <QtCore/QObject>
#include <QtCore/QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

class RoutePlannerQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(RoutePlanner)
  QML_SINGLETON
  Q_PROPERTY(int pageForward READ pageForward CONSTANT)
  Q_PROPERTY(int pageReverse READ pageReverse CONSTANT)
  Q_PROPERTY(int dialogIn READ dialogIn CONSTANT)
  Q_PROPERTY(int dialogOut READ dialogOut CONSTANT)
  Q_PROPERTY(int sideSheetIn READ sideSheetIn CONSTANT)
  Q_PROPERTY(int sideSheetOut READ sideSheetOut CONSTANT)
  Q_PROPERTY(double scrollControlDisabledMaxRatio READ scrollControlDisabledMaxRatio CONSTANT)

 public:
  using QObject::QObject;
  int pageForward() const { return int(kPageForward.count()); }
  int pageReverse() const { return int(kPageReverse.count()); }
  int dialogIn() const { return int(kDialogIn.count()); }
  int dialogOut() const { return int(kDialogOut.count()); }
  int sideSheetIn() const { return int(kSideSheetIn.count()); }
  int sideSheetOut() const { return int(kSideSheetOut.count()); }
  double scrollControlDisabledMaxRatio() const { return kScrollControlDisabledMaxRatio; }

  // The sheets' curves: "decelerate" (0, 0, 0, 1) and "ease" (0.25, 0.1, 0.25, 1).
  Q_INVOKABLE double decelerate(double t) const { return cubicCurve(0, 0, 0, 1, t); }
  Q_INVOKABLE double ease(double t) const { return cubicCurve(0.25, 0.1, 0.25, 1.0, t); }
  Q_INVOKABLE QVariantMap planPage(bool mobileView) const { return toMap(widgets::planPage(mobileView)); }
  Q_INVOKABLE QVariantMap planSidePage(bool mobileView, const QVariantMap& options) const;
  Q_INVOKABLE QVariantMap planSheet(bool mobileView, const QVariantMap& options) const;

 private:
  static QVariantMap toMap(const RoutePlan& plan);
};

}  // namespace tarvix::widgets
