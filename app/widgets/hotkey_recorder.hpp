// The hotkey recorder: follows the key events of the object it filters. A
// key down or repeat records the event's physical key and the modifiers
// held by other keys; a key up changes nothing; events are never consumed
// (the record dialog marks them handled itself).
#pragma once

#include "foundation/settings.hpp"

#include <QtCore/QObject>
#include <QtCore/QSet>

namespace tarvix::widgets {

class HotkeyRecorder : public QObject {
  Q_OBJECT
 public:
  explicit HotkeyRecorder(foundation::HotKeyAction start, QObject* parent = nullptr);
  const foundation::HotKeyAction& value() const { return value_; }
  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void valueChanged();

 private:
  foundation::HotKeyAction value_;
  QSet<int> held_;  // keys down now, by Qt key
};

}  // namespace tarvix::widgets
