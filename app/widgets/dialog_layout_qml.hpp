// The dialog content box for QML: `DialogLayout.contentWidth(screen width)`
// and `DialogLayout.contentMaxHeight(screen height)`.
#pragma once

#include "widgets/dialog_layout.hpp"

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

class DialogLayoutQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(DialogLayout)
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE double contentWidth(double screenWidth) const { return dialogContentBox(screenWidth, 0).width; }
  Q_INVOKABLE double contentMaxHeight(double screenHeight) const {
    return dialogContentBox(0, screenHeight).maxHeight;
  }
};

}  // namespace tarvix::widgets
