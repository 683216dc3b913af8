// The panel text helpers for QML (PanelBlocks.shortTradeNo(...)).
#pragma once

#include "panel/blocks.hpp"

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

namespace tarvix::panel {

// Exposes the free text functions to QML as a singleton without state of its own; the panel::
// prefix makes each method call the free function instead of itself.
class PanelBlocks : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE QString shortTradeNo(const QString& tradeNo) const { return panel::shortTradeNo(tradeNo); }
  Q_INVOKABLE QString orderDateText(const QDateTime& at) const { return panel::orderDateText(at); }
};

}  // namespace tarvix::panel
