/*
 * Mirrors the container's start flag into a Qt property: the value changes at once, the signal
 * follows through afterFrame_.
 */
#include "shell/live_state.hpp"

#include "state/group_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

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
    // The queued callback may outlive this object; it tests a weak pointer before touching any
    // member.
    std::weak_ptr<bool> alive = alive_;
    afterFrame_([this, alive] {
      if (!alive.expired()) emit startedChanged();
    });
  }), true);
}

}  // namespace tarvix::shell
