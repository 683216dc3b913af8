/*
 * Turns the exception being handled into an error value and suspends coroutines until a call has
 * finished. CurrentPanicError rethrows to learn the type, then NewPanicError joins the marker and
 * the thrown Error in that order, which UnwrapPanic reads back by position. A latch is released
 * once, and its mutex guards flag and waiter list together.
 */
#include "common/singleflight/singleflight.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace krav::singleflight {

namespace {

std::string DemangledName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

}  // namespace

const Error& ErrPanic() {
  static const Error& e = *new Error(Error::New("panic"));
  return e;
}

Error NewPanicError(std::string_view value, Error valueErr, std::string_view stack) {
  // The marker and the value's own error both stay findable with Is(); the
  // visible text is only the value and the stack.
  return Error::Wrap(Error::Join({ErrPanic(), std::move(valueErr)}),
                     fmt::format("{}\n\n{}", value, stack));
}

bool IsPanicError(const Error& err) noexcept { return err && err.Is(ErrPanic()); }

Error UnwrapPanic(const Error& err) {
  if (!IsPanicError(err) || err.Causes().empty()) return {};
  const Error& marks = err.Causes().front();
  // Index 1 is the value's error, second in NewPanicError's join; a bare marker or a lone cause
  // means there was none.
  if (marks == ErrPanic() || marks.Causes().size() < 2) return {};
  return marks.Causes()[1];
}

Error CurrentPanicError(std::string_view where) {
  try {
    // With no exception being handled, a bare throw calls std::terminate.
    throw;
  } catch (const Error& e) {
    return NewPanicError(e ? std::string_view(e.Message()) : std::string_view("<nil>"), e,
                         fmt::format("krav::Error thrown in {}", where));
  } catch (const std::exception& e) {
    return NewPanicError(e.what(), {}, fmt::format("{} thrown in {}", DemangledName(typeid(e)), where));
  } catch (...) {
    return NewPanicError("unknown exception", {}, fmt::format("exception thrown in {}", where));
  }
}

namespace detail {

awaitable<void> Latch::Wait() {
  if (Released()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        std::unique_lock l(mu_);
        // Checked again under the lock: after a Release since Released(), the list is already
        // swapped out and a handler queued now would never resume.
        if (done_) {
          l.unlock();
          asio::post(std::move(handler));
          return;
        }
        Executor ex = asio::get_associated_executor(handler);
        waiters_.emplace_back(std::move(ex), std::move(handler));
      },
      asio::use_awaitable);
}

void Latch::Release() {
  decltype(waiters_) waiters;
  {
    std::lock_guard l(mu_);
    if (done_) return;
    done_ = true;
    waiters.swap(waiters_);
  }
  // Posted, not run inline: Group's DoCall releases while holding State::mu, which a resumed
  // caller may lock.
  for (auto& [ex, h] : waiters) asio::post(ex, std::move(h));
}

bool Latch::Released() const {
  std::lock_guard l(mu_);
  return done_;
}

}  // namespace detail

}  // namespace krav::singleflight
