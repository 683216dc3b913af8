// The popup placement for QML: `PopupPlacement.place(anchor, size, area)`.
#pragma once

#include "widgets/popup_placement.hpp"

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

class PopupPlacementQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(PopupPlacement)
  QML_SINGLETON
 public:
  using QObject::QObject;
  Q_INVOKABLE QPointF place(QPointF anchor, QSizeF content, QSizeF area) const {
    return placePopup(anchor, content, area);
  }
};

}  // namespace tarvix::widgets
