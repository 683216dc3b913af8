/*
 * Turns the key events seen by an event filter into a hotkey value. Presses enter a key in held_
 * and real releases take it out, so the set carries what is down from one event to the next. Each
 * press then rebuilds the key and the modifiers of value_ and signals the change.
 */
#include "widgets/hotkey_recorder.hpp"

#include "foundation/hid_keys.hpp"

#include <QtGui/QKeyEvent>

#include <utility>

namespace tarvix::widgets {

HotkeyRecorder::HotkeyRecorder(foundation::HotKeyAction start, QObject* parent)
    : QObject(parent), value_(std::move(start)) {}

bool HotkeyRecorder::eventFilter(QObject*, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (event->type() == QEvent::KeyRelease) {
    // Auto-repeat can send releases while the key is still down; dropping it from held_ then would
    // lose a held modifier.
    if (!key->isAutoRepeat()) held_.remove(key->key());
    return false;
  }
  held_.insert(key->key());
  const int own = key->key();
  const Qt::KeyboardModifiers mods = key->modifiers();
  using foundation::KeyboardModifier;
  foundation::OrderedSet<KeyboardModifier> set;
  auto heldBy = [&](Qt::KeyboardModifier flag, int modifierKey) {
    // A key is not its own modifier: Shift alone gives an empty set, Shift then A gives A with
    // shift. The flag also covers a modifier that went down before the filter saw any event.
    return own != modifierKey && (mods.testFlag(flag) || held_.contains(modifierKey));
  };
  if (heldBy(Qt::AltModifier, Qt::Key_Alt)) set.insert(KeyboardModifier::alt);
  // Qt has no modifier flag for Caps Lock, so held_ is the only source.
  if (own != Qt::Key_CapsLock && held_.contains(Qt::Key_CapsLock)) set.insert(KeyboardModifier::capsLock);
  if (heldBy(Qt::ControlModifier, Qt::Key_Control)) set.insert(KeyboardModifier::control);
  if (heldBy(Qt::MetaModifier, Qt::Key_Meta)) set.insert(KeyboardModifier::meta);
  if (heldBy(Qt::ShiftModifier, Qt::Key_Shift)) set.insert(KeyboardModifier::shift);
  auto usage = foundation::usageOfQtKey(own, mods.testFlag(Qt::KeypadModifier));
  // A key without a usage clears the recorded key instead of leaving the previous one.
  value_.key = usage ? std::optional<std::int64_t>(*usage) : std::nullopt;
  value_.modifiers = std::move(set);
  emit valueChanged();
  return false;
}

}  // namespace tarvix::widgets
