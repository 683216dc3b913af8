// PanelToastStyle: the toast card's colours for QML.
#pragma once

#include "widgets/toast.hpp"

#include <QtCore/QObject>
#include <QtCore/QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

class PanelToastStyle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(double borderWidth READ borderWidth CONSTANT)
  Q_PROPERTY(double shadowOffset READ shadowOffset CONSTANT)
  Q_PROPERTY(double shadowBlur READ shadowBlur CONSTANT)

 public:
  using QObject::QObject;
  double borderWidth() const { return kPanelToastBorderWidth; }
  double shadowOffset() const { return kPanelToastShadowOffset; }
  double shadowBlur() const { return kPanelToastShadowBlur; }

  // {accent, background, border, shadow} for type "error" or any other.
  Q_INVOKABLE QVariantMap colours(const QString& type, bool dark) const {
    const PanelToastColours c = panelToastColours(dark, type == QLatin1String("error"));
    return {{QStringLiteral("accent"), c.accent},
            {QStringLiteral("background"), c.background},
            {QStringLiteral("border"), c.border},
            {QStringLiteral("shadow"), c.shadow}};
  }
  // The colour at a fraction of full alpha.
  Q_INVOKABLE QColor atOpacity(const QColor& colour, double opacity) const {
    return widgets::atOpacity(colour, opacity);
  }
};

}  // namespace tarvix::widgets
