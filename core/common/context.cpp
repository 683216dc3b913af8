/*
 * Implements cancellation contexts as a tree. A child registers a callback with its parent and
 * sets a runtime alarm for a deadline of its own; both lead to Cancel, which ends the context once
 * and runs its callbacks. mu_ guards the end reason, the callback list and the alarm id, and
 * callbacks run outside it. A child holds its parent strongly, while callbacks, alarms and cancel
 * functions hold the child weakly, so none of them keeps it alive.
 */
#include "common/context.hpp"

#include "common/alarm.hpp"
#include "common/async.hpp"

namespace krav {

struct Context::Private {};

Context::Context(Private) {}

Context::~Context() {
  // Without this a long-lived parent would gather one dead callback for each child that went away.
  if (parent_ && parent_cb_) parent_->RemoveCallback(parent_cb_);
  runtime::CancelAlarm(alarm_);
}

ContextPtr Context::Background() {
  // Never destroyed: tasks still winding down on the runtime's threads as
  // the process exits derive from it after main's statics are gone.
  static const ContextPtr& bg = *new ContextPtr(std::make_shared<Context>(Private{}));
  return bg;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(Private{});
  ctx->deadline_ = parent ? parent->deadline_ : std::nullopt;
  std::weak_ptr<Context> weak = ctx;
  // Background never ends, so a link to it would only pile up callbacks.
  if (parent && parent != Background()) {
    ctx->parent_ = parent;
    // If the parent has already ended, the callback runs right here and the child starts out
    // canceled with the parent's reason. The raw pointer is valid inside the callback because the
    // locked child holds parent_.
    ctx->parent_cb_ = parent->OnDone([weak, parent_raw = parent.get()] {
      if (auto c = weak.lock()) c->Cancel(parent_raw->Err());
    });
  }
  CancelFunc cancel = [weak](Error cause) {
    if (auto c = weak.lock()) c->Cancel(cause ? cause : ErrCanceled());
  };
  return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // A deadline later than the inherited one needs no alarm: with 5 s left on the parent and 10 s
  // asked for, the parent's end arrives first.
  if (!ctx->deadline_ || deadline < *ctx->deadline_) {
    ctx->deadline_ = deadline;
    ctx->ArmTimer();
  }
  return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::ArmTimer() {
  if (Clock::now() >= *deadline_) {
    Cancel(ErrDeadline());
    return;
  }
  std::weak_ptr<Context> weak = weak_from_this();
  auto id = runtime::SetAlarm(*deadline_, [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrDeadline());
  });
  std::lock_guard l(mu_);
  // Cancelled meanwhile: its Cancel found no alarm to withdraw.
  if (err_) runtime::CancelAlarm(id);
  else alarm_ = id;
}

bool Context::Done() const {
  std::lock_guard l(mu_);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  std::lock_guard l(mu_);
  return err_;
}

Context::CallbackId Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (!err_) {
      auto id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  // Called without the lock, so fn may use this context; mu_ is not recursive.
  fn();
  return 0;
}

bool Context::RemoveCallback(CallbackId id) {
  if (id == 0) return false;
  std::lock_guard l(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return true;
    }
  }
  return false;
}

void Context::Cancel(Error cause) {
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
  runtime::AlarmId alarm = 0;
  {
    std::lock_guard l(mu_);
    // The first reason stays, and Background cannot be canceled.
    if (err_ || this == Background().get()) return;
    err_ = cause ? cause : ErrCanceled();
    // Emptying the list under the lock makes RemoveCallback return false from here on, even for
    // callbacks still waiting their turn below.
    callbacks.swap(callbacks_);
    alarm = std::exchange(alarm_, 0);
  }
  runtime::CancelAlarm(alarm);
  for (auto& [id, fn] : callbacks) fn();
}

}  // namespace krav
