#include "net/deadline/pipe_deadline.hpp"

#include "common/alarm.hpp"

#include <algorithm>

namespace krav::net::deadline {

void Wakeup::Notify() {
  std::optional<asio::any_completion_handler<void()>> h;
  Executor ex;
  {
    std::lock_guard l(mu_);
    notified_ = true;
    h.swap(handler_);
    ex = std::move(ex_);
  }
  if (!h) return;
  // Resumed on the waiter's executor, never inline.
  asio::post(ex, std::move(*h));
}

awaitable<void> Wakeup::Wait() {
  // The initiation captures only a plain pointer (self keeps the object
  // alive): g++ 12 may destroy captures of a lambda temporary inside a
  // co_await expression twice.
  auto self = shared_from_this();
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [me = this](auto handler) { me->Park(std::move(handler)); }, asio::use_awaitable);
  std::lock_guard l(mu_);
  notified_ = false;
}

template <class Handler>
void Wakeup::Park(Handler handler) {
  std::unique_lock l(mu_);
  if (notified_) {
    notified_ = false;
    l.unlock();
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, std::move(handler));
    return;
  }
  ex_ = asio::get_associated_executor(handler);
  handler_.emplace(std::move(handler));
  // The type-erased handler installs its own state in the task's slot, so
  // the cancellation hook goes on the slot it offers.
  auto slot = handler_->get_cancellation_slot();
  if (slot.is_connected()) {
    std::weak_ptr<Wakeup> weak = weak_from_this();
    slot.assign([weak](asio::cancellation_type) {
      if (auto w = weak.lock()) w->Notify();
    });
  }
}

bool Cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

void WaiterList::Add(const std::shared_ptr<Wakeup>& w) {
  std::lock_guard l(mu_);
  waiters_.push_back(w);
}

void WaiterList::Remove(const std::shared_ptr<Wakeup>& w) {
  std::lock_guard l(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

bool WaiterList::Empty() const {
  std::lock_guard l(mu_);
  return waiters_.empty();
}

void WaiterList::NotifyAll() {
  std::vector<std::shared_ptr<Wakeup>> ws;
  {
    std::lock_guard l(mu_);
    ws = waiters_;
  }
  for (auto& w : ws) w->Notify();
}

bool Event::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

void Event::Close() {
  std::vector<std::shared_ptr<Wakeup>> ws;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    ws.swap(waiters_);
  }
  for (auto& w : ws) w->Notify();
}

void Event::Subscribe(const std::shared_ptr<Wakeup>& w) {
  {
    std::lock_guard l(mu_);
    if (!closed_) {
      waiters_.push_back(w);
      return;
    }
  }
  w->Notify();
}

void Event::Unsubscribe(const std::shared_ptr<Wakeup>& w) {
  std::lock_guard l(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

Subscription::Subscription(EventPtr e, std::shared_ptr<Wakeup> w) : e_(std::move(e)), w_(std::move(w)) {
  e_->Subscribe(w_);
}

Subscription::Subscription(Subscription&& o) noexcept : e_(std::move(o.e_)), w_(std::move(o.w_)) {}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    if (e_) e_->Unsubscribe(w_);
    e_ = std::move(o.e_);
    w_ = std::move(o.w_);
  }
  return *this;
}

Subscription::~Subscription() {
  if (e_) e_->Unsubscribe(w_);
}

struct PipeDeadline::State {
  std::mutex mu;
  // The runtime alarm of the armed deadline: setting and clearing one wakes
  // no thread (a connection's early-byte peek sets and clears one each time).
  runtime::AlarmId alarm = 0;
  EventPtr cancel = std::make_shared<Event>();
  // Identifies the armed alarm: one that fired while Set replaced it finds
  // another generation and leaves the event alone, so Set never has to wait
  // for a firing alarm.
  uint64_t generation = 0;
};

PipeDeadline::PipeDeadline() : state_(std::make_shared<State>()) {}

PipeDeadline::~PipeDeadline() {
  std::lock_guard l(state_->mu);
  runtime::CancelAlarm(std::exchange(state_->alarm, 0));
  ++state_->generation;
}

void PipeDeadline::Set(TimePoint t) {
  auto& s = *state_;
  std::lock_guard l(s.mu);
  runtime::CancelAlarm(std::exchange(s.alarm, 0));
  ++s.generation;
  const bool closed = s.cancel->Closed();
  if (t == TimePoint{}) {
    if (closed) s.cancel = std::make_shared<Event>();
    return;
  }
  if (t <= Clock::now()) {
    s.cancel->Close();
    return;
  }
  if (closed) s.cancel = std::make_shared<Event>();
  std::weak_ptr<State> weak = state_;
  const uint64_t gen = s.generation;
  s.alarm = runtime::SetAlarm(t, [weak, gen] {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lk(st->mu);
    if (st->generation != gen) return;
    st->alarm = 0;
    st->cancel->Close();
  });
}

EventPtr PipeDeadline::Wait() const {
  std::lock_guard l(state_->mu);
  return state_->cancel;
}

}  // namespace krav::net::deadline
