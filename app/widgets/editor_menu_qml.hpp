// The selection menu's state for QML (`EditorMenuModel`, one per menu):
// `show()`, `hide()`, and `draw(editor)` for each drawing, where `editor`
// is a TextEdit-like object (text, selectedText, selectionStart,
// selectionEnd, readOnly). `items` are the item keys ("copy", "paste",
// "cut", "selectAll"), empty while hidden.
#pragma once

#include "widgets/editor_menu.hpp"

#include <QtCore/QObject>
#include <QtCore/QPointF>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

namespace tarvix::widgets {

class EditorMenuModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool freshlyShown READ freshlyShown NOTIFY changed)
  Q_PROPERTY(QStringList items READ items NOTIFY changed)
 public:
  using QObject::QObject;

  bool shown() const { return state_.shown(); }
  bool freshlyShown() const { return state_.freshlyShown(); }
  QStringList items() const { return items_; }

  Q_INVOKABLE void show();
  Q_INVOKABLE void hide();
  // One drawing over the editor's current state; the items it shows.
  Q_INVOKABLE QStringList draw(QObject* editor);
  // The layer the menu floats in: the content of the context's window.
  Q_INVOKABLE QQuickItem* layerOf(QQuickItem* context) const {
    return context && context->window() ? context->window()->contentItem() : nullptr;
  }
  // The menu's top left in an overlay; `secondary` undefined when absent.
  Q_INVOKABLE QPointF position(QPointF primary, const QVariant& secondary, double menuWidth, double menuHeight,
                               double areaWidth, double areaHeight) const;

 signals:
  void changed();

 private:
  EditorMenuState state_;
  QStringList items_;
};

}  // namespace tarvix::widgets
