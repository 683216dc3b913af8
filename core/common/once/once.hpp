// Run-once guards that can be reset, and functions that run at most once.
//
// Once::Do runs its function on the first call only; callers that come while
// it runs wait for it. A run that ends by an exception still counts as done.
// Reset makes the next Do run again (the country and ASN readers reload their
// database that way); it waits for a run in progress, which holds the same lock.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace krav::once {

class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  template <class F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard l(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    struct MarkDone {
      std::atomic<bool>& done;
      ~MarkDone() { done.store(true, std::memory_order_release); }
    } mark{done_};
    std::forward<F>(fn)();
  }

 private:
  friend void Reset(Once& once);
  friend bool Done(const Once& once);

  std::mutex mu_;
  std::atomic<bool> done_{false};
};

// Clears the done flag so the next Do runs its function again; a guard that
// never ran is left as it is.
void Reset(Once& once);
// Whether the guard has run.
bool Done(const Once& once);

// A function that calls fn on its first call only and then drops fn. When that
// run threw, the first and every later call throw the same exception.
std::function<void()> OnceFunc(std::function<void()> fn);

// A function whose value fn computes at its first call; fn is dropped after
// that. When fn threw, every call throws the same exception.
template <class T>
std::function<T()> OnceValue(std::function<T()> fn) {
  struct State {
    std::mutex mu;
    bool done = false;
    std::function<T()> fn;
    std::optional<T> value;
    std::exception_ptr failure;
  };
  auto state = std::make_shared<State>();
  state->fn = std::move(fn);
  return [state]() -> T {
    std::lock_guard l(state->mu);
    if (!state->done) {
      state->done = true;
      auto f = std::exchange(state->fn, nullptr);
      try {
        state->value.emplace(f());
      } catch (...) {
        state->failure = std::current_exception();
      }
    }
    if (state->failure) std::rethrow_exception(state->failure);
    return *state->value;
  };
}

}  // namespace krav::once
