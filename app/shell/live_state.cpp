#include "shell/live_state.hpp"

#include "shell/hid_keys.hpp"
#include "state/group_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <QtGui/QKeyEvent>

#include <utility>

namespace tarvix::shell {

// ---- Start button ----

StartButtonState::StartButtonState(state::Container& c, AfterFrame afterFrame, QObject* parent)
    : QObject(parent), afterFrame_(std::move(afterFrame)) {
  started_ = c.read(state::isStartProvider);
  initial_ = started_ ? 1.0 : 0.0;
  sub_ = c.listen(state::isStartProvider, state::Listener<bool>([this](const auto&, bool next) {
    if (next == started_) return;
    started_ = next;
    std::weak_ptr<bool> alive = alive_;
    afterFrame_([this, alive] {
      if (!alive.expired()) emit startedChanged();
    });
  }), true);
}

// ---- Hotkey recorder ----

HotkeyRecorder::HotkeyRecorder(foundation::HotKeyAction start, QObject* parent)
    : QObject(parent), value_(std::move(start)) {}

bool HotkeyRecorder::eventFilter(QObject*, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (event->type() == QEvent::KeyRelease) {
    if (!key->isAutoRepeat()) held_.remove(key->key());
    return false;
  }
  held_.insert(key->key());
  const int own = key->key();
  const Qt::KeyboardModifiers mods = key->modifiers();
  using foundation::KeyboardModifier;
  foundation::OrderedSet<KeyboardModifier> set;
  auto heldBy = [&](Qt::KeyboardModifier flag, int modifierKey) {
    return own != modifierKey && (mods.testFlag(flag) || held_.contains(modifierKey));
  };
  if (heldBy(Qt::AltModifier, Qt::Key_Alt)) set.insert(KeyboardModifier::alt);
  if (own != Qt::Key_CapsLock && held_.contains(Qt::Key_CapsLock)) set.insert(KeyboardModifier::capsLock);
  if (heldBy(Qt::ControlModifier, Qt::Key_Control)) set.insert(KeyboardModifier::control);
  if (heldBy(Qt::MetaModifier, Qt::Key_Meta)) set.insert(KeyboardModifier::meta);
  if (heldBy(Qt::ShiftModifier, Qt::Key_Shift)) set.insert(KeyboardModifier::shift);
  auto usage = usageOfQtKey(own, mods.testFlag(Qt::KeypadModifier));
  value_.key = usage ? std::optional<std::int64_t>(*usage) : std::nullopt;
  value_.modifiers = std::move(set);
  emit valueChanged();
  return false;
}

}  // namespace tarvix::shell
