// The find panel's sizes for QML (`FindPanelRules`): the strip's height by
// layout and the query field's height by the measured line of body text.
#pragma once

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

class FindPanelRules : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(int bottomMargin READ bottomMargin CONSTANT)
  Q_PROPERTY(int queryRowMaxWidth READ queryRowMaxWidth CONSTANT)
 public:
  using QObject::QObject;
  static constexpr int kBottomMargin = 8;
  int bottomMargin() const { return kBottomMargin; }
  int queryRowMaxWidth() const { return 360; }
  // Two lines on a phone, one on the desktop; the margin below included.
  Q_INVOKABLE static int preferredHeight(bool compact) { return (compact ? 104 : 52) + kBottomMargin; }
  Q_INVOKABLE static double queryFieldHeight(double bodyMediumHeight) { return bodyMediumHeight + 16; }
};

}  // namespace tarvix::widgets
