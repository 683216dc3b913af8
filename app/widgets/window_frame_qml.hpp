// SharedViews: what the window frame, the pre-release banner and the rule
// rows read: the title-bar strip, the banner's geometry, GlobalState's
// pre-release flag, the mono font and the muted colour.
#pragma once

#include "widgets/theme.hpp"
#include "widgets/window_frame.hpp"

#include <QtCore/QObject>
#include <QtCore/QVariantMap>
#include <QtGui/QFont>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

class SharedViews : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(double titleBarHeight READ titleBarHeight CONSTANT)
  // Set once at start-up, before the window.
  Q_PROPERTY(bool isPreRelease READ isPreRelease CONSTANT)

 public:
  using QObject::QObject;
  double titleBarHeight() const { return kTitleBarHeight; }
  bool isPreRelease() const;

  // {originX, rotation, x, y, width, height, colour, textColour, fontSize,
  // shadow, shadowBlur}
  Q_INVOKABLE QVariantMap preReleaseBanner(double width, bool rightToLeft = false) const;
  Q_INVOKABLE QFont withMonoFont(const QFont& font) const;
  // The colour at alpha 153, as withMutedColor gives it.
  Q_INVOKABLE QColor mutedColor(const QColor& colour) const { return widgets::mutedColor(colour); }
};

}  // namespace tarvix::widgets
