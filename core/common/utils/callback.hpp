// A list of callbacks that a component emits values to, each call on a task
// of its own.
//
// The list lives in shared state: a closer holds it weakly and every started
// call holds its function and its own copy of the value, so a call still
// running, or a closer closed, after the Callback is gone touches nothing
// freed.
#pragma once

#include "common/error.hpp"
#include "common/runtime.hpp"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace krav::utils {

template <class T>
class Callback;

template <class T>
class callbackCloser {
 public:
  // Unregisters the callback the first time; every call gives no error.
  Error Close() {
    if (once_.exchange(true)) return {};
    if (auto state = callback_.lock()) {
      std::unique_lock l(state->mutex);
      state->list.erase(element_);
    }
    return {};
  }

  callbackCloser(const callbackCloser&) = delete;
  callbackCloser& operator=(const callbackCloser&) = delete;

 private:
  friend class Callback<T>;
  using State = typename Callback<T>::State;
  callbackCloser(std::weak_ptr<State> callback, typename State::List::iterator element)
      : element_(element), callback_(std::move(callback)) {}

  typename State::List::iterator element_;
  std::weak_ptr<State> callback_;
  std::atomic<bool> once_{false};
};

template <class T>
class Callback {
 public:
  using Func = std::function<void(T)>;
  using Closer = std::shared_ptr<callbackCloser<T>>;

  Callback() : state_(std::make_shared<State>()) {}
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  // Appends fn; the callback stays registered until the closer is closed.
  Closer Register(Func fn) {
    auto f = std::make_shared<const Func>(std::move(fn));
    std::unique_lock l(state_->mutex);
    auto it = state_->list.insert(state_->list.end(), std::move(f));
    return Closer(new callbackCloser<T>(state_, it));
  }

  // Starts one task per callback and returns without waiting for them.
  void Emit(const T& value) {
    std::shared_lock l(state_->mutex);
    for (const auto& f : state_->list) runtime::Post([f, value] { (*f)(value); });
  }

 private:
  friend class callbackCloser<T>;
  struct State {
    using List = std::list<std::shared_ptr<const Func>>;
    std::shared_mutex mutex;
    List list;
  };
  std::shared_ptr<State> state_;
};

}  // namespace krav::utils
