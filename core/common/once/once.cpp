/*
 * Clears and reads the flag behind Once, and wraps a function so that copies of the returned
 * closure share one lock, one done flag and one stored exception.
 */
#include "common/once/once.hpp"

namespace krav::once {

void Reset(Once& once) {
  std::lock_guard l(once.mu_);
  once.done_.store(false, std::memory_order_release);
}

bool Done(const Once& once) {
  return once.done_.load(std::memory_order_acquire);
}

std::function<void()> OnceFunc(std::function<void()> fn) {
  struct State {
    std::mutex mu;
    bool done = false;
    std::function<void()> fn;
    std::exception_ptr failure;
  };
  auto state = std::make_shared<State>();
  state->fn = std::move(fn);
  return [state] {
    std::lock_guard l(state->mu);
    if (!state->done) {
      // Set before the call, so a run that throws is never repeated.
      state->done = true;
      auto f = std::exchange(state->fn, nullptr);
      try {
        if (f) f();
      } catch (...) {
        state->failure = std::current_exception();
      }
    }
    if (state->failure) std::rethrow_exception(state->failure);
  };
}

}  // namespace krav::once
