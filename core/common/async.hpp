// The coroutine side of the runtime: spawning tasks, waiting with a context,
// sleeping, and the awaitable locks that may be held across a co_await.
//
// Every task runs on its own strand of the process io_context, so the
// coroutines of one task never run on two threads at once and cancellation can
// be posted to them safely.
#pragma once

#include "common/context.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <deque>
#include <list>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace krav {

namespace asio = boost::asio;
using asio::awaitable;
using Executor = asio::any_io_executor;

namespace runtime {
asio::io_context& IoContext();
// A new strand on the io_context: the executor of one task.
Executor NewStrand();
// What a task that ends by an exception reports; the default writes to stderr.
using PanicHandler = std::function<void(const std::string& label, const std::string& what)>;
void SetPanicHandler(PanicHandler handler);
void ReportPanic(const std::string& label, const std::string& what);
}  // namespace runtime

// Starts task on a new strand. An exception that escapes it is reported with
// the label and does not end the process.
void Spawn(awaitable<void> task, std::string label = "task");
// The same on a given executor (to stay on the caller's strand).
void SpawnOn(const Executor& ex, awaitable<void> task, std::string label = "task");

// Runs a coroutine to completion from plain code (tests, main, the bridge's
// start-up); rethrows what escapes it. Never call it from a runtime thread.
template <class T>
T RunSync(awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(runtime::NewStrand(), std::move(task), [&promise](std::exception_ptr ep) {
      if (ep) promise.set_exception(ep); else promise.set_value();
    });
  } else {
    asio::co_spawn(runtime::NewStrand(), std::move(task), [&promise](std::exception_ptr ep, T value) {
      if (ep) promise.set_exception(ep); else promise.set_value(std::move(value));
    });
  }
  return future.get();
}

awaitable<void> Sleep(Clock::duration d);

// Waits until ctx ends and gives its error.
awaitable<Error> WaitDone(ContextPtr ctx);

namespace detail {
// Whether ep holds the operation_aborted that asio throws from the next
// co_await of a task whose cancellation slot fired.
inline bool IsOperationAborted(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}
}  // namespace detail

// Runs op and cancels it (terminal cancellation) when ctx ends first. When the
// context ended and op failed, the result is the context's error. A cancelled
// op often unwinds by asio's operation_aborted exception (any co_await after
// the cancellation throws it), also from a WithContext nested inside op whose
// own context ended: that is a result here, never an exception for the
// caller (the context's error, else ErrCanceled()).
template <class T>
awaitable<Result<T>> WithContext(ContextPtr ctx, awaitable<Result<T>> op) {
  if (ctx->Done()) co_return Result<T>(ctx->Err());
  auto ex = co_await asio::this_coro::executor;
  auto sig = std::make_shared<asio::cancellation_signal>();
  auto id = ctx->OnDone([ex, sig] {
    asio::post(ex, [sig] { sig->emit(asio::cancellation_type::terminal); });
  });
  auto [ep, r] = co_await asio::co_spawn(
      ex, std::move(op), asio::bind_cancellation_slot(sig->slot(), asio::as_tuple(asio::use_awaitable)));
  ctx->RemoveCallback(id);
  if (ep) {
    if (!detail::IsOperationAborted(ep)) std::rethrow_exception(ep);
    Error ended = ctx->Err();
    co_return Result<T>(ended ? ended : ErrCanceled());
  }
  if (!r.ok() && ctx->Done()) co_return Result<T>(ctx->Err());
  co_return std::move(r);
}

// A counting semaphore whose Acquire suspends the coroutine, never a thread.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(size_t permits) : permits_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Takes a permit, waiting while there is none. A waiter whose task is
  // cancelled (WithContext's context ended) stops with ErrCanceled() and
  // holds nothing: only an ok result is a permit to Release.
  awaitable<Status> Acquire();
  // The same, and a waiter stops with ctx's error once ctx ends.
  awaitable<Status> Acquire(ContextPtr ctx);
  bool TryAcquire();
  void Release();
  size_t Available() const;
  // Acquires suspended now: tests poll it to know a waiter is queued.
  size_t Waiters() const;

  struct Waiter;

 private:
  friend class AsyncMutex;
  // cancellable false: only a permit ends the wait.
  awaitable<Status> Wait(ContextPtr ctx, bool cancellable);
  // Queues w (or completes it at once); slot, when connected, withdraws it.
  void Enqueue(const std::shared_ptr<Waiter>& w, Executor ex, asio::cancellation_slot slot,
               asio::any_completion_handler<void(bool)> handler);
  void Withdraw(const std::shared_ptr<Waiter>& w);

  mutable std::mutex mu_;
  size_t permits_;
  // A list: it takes no memory while nobody waits (a deque takes 576 bytes
  // at once), and most semaphores and mutexes never see a waiter.
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// A mutex that may be held across co_await (the bridge's core lock, the
// executor lock of a configuration apply).
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { Unlock(); }
    void Unlock() {
      if (m_) std::exchange(m_, nullptr)->sem_.Release();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Waits for the lock even when the task is cancelled meanwhile: a holder
  // keeps it only for a short step, and a Guard always holds it. The task
  // sees its cancellation at its next co_await.
  awaitable<Guard> Lock() {
    Status held = co_await sem_.Wait(nullptr, false);
    (void)held;  // never fails without cancellation
    co_return Guard(this);
  }
  bool TryLock() { return sem_.TryAcquire(); }
  void Unlock() { sem_.Release(); }

 private:
  AsyncSemaphore sem_{1};
};

}  // namespace krav
