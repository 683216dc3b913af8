#include "common/async.hpp"
#include "common/lanes.hpp"
#include "common/spawn_local.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace krav::runtime {

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// A connection lane: an io_context of its own run by one thread, so an
// accepted connection's handshake, dial and relay complete on that thread
// without waking another (on the shared context every completion the
// reactor thread picks up is handed to an idle thread).
struct Lane {
  std::unique_ptr<asio::io_context> io;
  std::optional<WorkGuard> guard;
};

struct State {
  std::mutex mu;
  std::unique_ptr<asio::io_context> io;
  std::optional<WorkGuard> guard;
  std::vector<std::thread> threads;
  std::vector<Lane> lanes;
  std::atomic<unsigned> nextLane{0};
  // Set once the lanes exist; they stay until Stop.
  std::atomic<unsigned> laneCount{0};
  std::unique_ptr<asio::thread_pool> blocking;
  PanicHandler panic;
};

// The lane the calling thread runs, if it is a lane thread, and its index.
thread_local asio::io_context* tLane = nullptr;
thread_local unsigned tLaneIndex = ~0u;

State& state() {
  static State* s = new State;  // never destroyed: tasks may outlive main's statics
  return *s;
}

// The CPUs this process may run on. One pinned to a few (taskset, a
// cpuset) runs as many lanes and pool threads as it has, not one per CPU of
// the machine: more lanes than CPUs only take turns on them (50 connections
// at a time on 6 pinned CPUs: 0.43-0.57 x microsocks with 8 lanes, 0.93-0.95
// with 6).
unsigned UsableCpus() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
#endif
  return std::thread::hardware_concurrency();
}

void StartLocked(State& s, unsigned threads) {
  if (s.io) return;
  // Once for the process, before the pools' threads exist: a write into a
  // socket or pipe whose peer is gone fails with EPIPE instead of ending the
  // process (splice(2) has no MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);
  if (threads == 0) threads = std::clamp(UsableCpus(), 2u, 8u);
  s.io = std::make_unique<asio::io_context>(static_cast<int>(threads));
  s.guard.emplace(s.io->get_executor());
  for (unsigned i = 0; i < threads; ++i) s.threads.emplace_back([io = s.io.get()] { io->run(); });
  s.lanes.resize(threads);
  for (unsigned i = 0; i < threads; ++i) {
    auto& lane = s.lanes[i];
    lane.io = std::make_unique<asio::io_context>(1);
    lane.guard.emplace(lane.io->get_executor());
    s.threads.emplace_back([io = lane.io.get(), i] {
      tLane = io;
      tLaneIndex = i;
      // Named, so a profile or top tells the lanes from the pool.
      char name[16];
      std::snprintf(name, sizeof name, "krav-lane-%u", i);
      ::pthread_setname_np(::pthread_self(), name);
      io->run();
    });
  }
  s.laneCount.store(threads, std::memory_order_release);
  s.blocking = std::make_unique<asio::thread_pool>(2);
}

}  // namespace

void Start(unsigned threads) {
  auto& s = state();
  std::lock_guard l(s.mu);
  StartLocked(s, threads);
}

void Stop() {
  auto& s = state();
  std::unique_ptr<asio::io_context> io;
  std::vector<Lane> lanes;
  std::vector<std::thread> threads;
  std::unique_ptr<asio::thread_pool> blocking;
  {
    std::lock_guard l(s.mu);
    if (!s.io) return;
    s.guard.reset();
    s.io->stop();
    for (auto& lane : s.lanes) {
      lane.guard.reset();
      lane.io->stop();
    }
    io = std::move(s.io);
    s.laneCount.store(0, std::memory_order_release);
    lanes = std::move(s.lanes);
    threads = std::move(s.threads);
    blocking = std::move(s.blocking);
  }
  for (auto& t : threads)
    if (t.get_id() != std::this_thread::get_id()) t.join(); else t.detach();
  blocking->stop();
  blocking->join();
  // io is destroyed here, with the handlers it still held.
}

asio::io_context& IoContext() {
  auto& s = state();
  std::lock_guard l(s.mu);
  StartLocked(s, 0);
  return *s.io;
}

asio::io_context& LocalContext() {
  if (tLane) return *tLane;
  return IoContext();
}

asio::io_context& NextLane() {
  auto& s = state();
  std::lock_guard l(s.mu);
  StartLocked(s, 0);
  if (s.lanes.empty()) return *s.io;
  return *s.lanes[s.nextLane.fetch_add(1, std::memory_order_relaxed) % s.lanes.size()].io;
}

bool OnLane() { return tLane != nullptr; }

unsigned LaneCount() {
  if (unsigned n = state().laneCount.load(std::memory_order_acquire)) return n;
  IoContext();
  return state().laneCount.load(std::memory_order_acquire);
}

asio::io_context& LaneContext(unsigned i) {
  auto& s = state();
  std::lock_guard l(s.mu);
  StartLocked(s, 0);
  return *s.lanes.at(i).io;
}

unsigned LaneIndex() { return tLane ? tLaneIndex : LaneCount(); }

// Tasks go to the shared context even when started from a lane: a task that
// blocks its thread (RunSync, a look-up) then holds up no lane.
Executor NewStrand() { return asio::make_strand(IoContext()); }

unsigned ThreadCount() {
  IoContext();
  std::lock_guard l(state().mu);
  return static_cast<unsigned>(state().threads.size() - state().lanes.size());
}

void Post(std::function<void()> fn) { asio::post(IoContext(), std::move(fn)); }

void PostBlocking(std::function<void()> fn) {
  auto& s = state();
  asio::thread_pool* pool;
  {
    std::lock_guard l(s.mu);
    StartLocked(s, 0);
    pool = s.blocking.get();
  }
  asio::post(*pool, std::move(fn));
}

void SetPanicHandler(PanicHandler handler) {
  std::lock_guard l(state().mu);
  state().panic = std::move(handler);
}

void ReportPanic(const std::string& label, const std::string& what) {
  PanicHandler h;
  {
    std::lock_guard l(state().mu);
    h = state().panic;
  }
  if (h) {
    h(label, what);
    return;
  }
  std::fprintf(stderr, "[panic] %s: %s\n", label.c_str(), what.c_str());
}

}  // namespace krav::runtime

namespace krav {

namespace {
auto PanicReporter(std::string label) {
  return [label = std::move(label)](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      runtime::ReportPanic(label, e.what());
    } catch (...) {
      runtime::ReportPanic(label, "unknown exception");
    }
  };
}
}  // namespace

void Spawn(awaitable<void> task, std::string label) {
  asio::co_spawn(runtime::NewStrand(), std::move(task), PanicReporter(std::move(label)));
}

void SpawnOn(const Executor& ex, awaitable<void> task, std::string label) {
  asio::co_spawn(ex, std::move(task), PanicReporter(std::move(label)));
}

void SpawnLocal(awaitable<void> task, std::string label) {
  Executor ex = runtime::OnLane() ? Executor(asio::make_strand(runtime::LocalContext())) : runtime::NewStrand();
  asio::co_spawn(ex, std::move(task), PanicReporter(std::move(label)));
}

awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

awaitable<Error> WaitDone(ContextPtr ctx) {
  if (ctx->Done()) co_return ctx->Err();
  AsyncSemaphore never(0);
  Status waited = co_await never.Acquire(ctx);
  co_return waited.error();
}

// One suspended Acquire. Its end (a permit, the task's cancellation, the
// context's end) is decided under the semaphore's lock; sem is cleared under
// mu when the wait is over, so a context callback that comes late finds
// nothing to touch, even when the semaphore is gone.
struct AsyncSemaphore::Waiter {
  std::mutex mu;
  AsyncSemaphore* sem = nullptr;
  // Under the semaphore's lock:
  bool queued = false;
  bool withdrawn = false;  // ended before it was queued: completes at once
  Executor ex;
  // Only ever move-constructed: Boost 1.81's move assignment of
  // any_completion_handler recurses without end.
  std::optional<asio::any_completion_handler<void(bool)>> handler;

  // Takes the queued handler out. Under the semaphore's lock.
  asio::any_completion_handler<void(bool)> Take() {
    asio::any_completion_handler<void(bool)> h(std::move(*handler));
    handler.reset();
    return h;
  }

  // From a context callback or the task's cancellation slot.
  void Withdraw(const std::shared_ptr<Waiter>& self) {
    std::lock_guard l(mu);
    if (sem) sem->Withdraw(self);
  }
  template <class Handler>
  static void Start(const std::shared_ptr<Waiter>& w, Handler handler, bool cancellable) {
    // The executor and the slot of the handler itself, before its type goes.
    Executor ex = asio::get_associated_executor(handler);
    asio::cancellation_slot slot;
    if (cancellable) slot = asio::get_associated_cancellation_slot(handler);
    w->sem->Enqueue(w, std::move(ex), slot, asio::any_completion_handler<void(bool)>(std::move(handler)));
  }
};

namespace {

// The wait itself, built outside the coroutine's co_await expression (g++ 12
// destroys a capturing initiation there twice); true with a permit.
awaitable<bool> AwaitPermit(std::shared_ptr<AsyncSemaphore::Waiter> w, bool cancellable) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
      [w, cancellable](auto handler) {
        // sem stays set until the wait is over.
        AsyncSemaphore::Waiter::Start(w, std::move(handler), cancellable);
      },
      asio::use_awaitable);
}

}  // namespace

awaitable<Status> AsyncSemaphore::Acquire() { return Wait(nullptr, true); }

awaitable<Status> AsyncSemaphore::Acquire(ContextPtr ctx) { return Wait(std::move(ctx), true); }

awaitable<Status> AsyncSemaphore::Wait(ContextPtr ctx, bool cancellable) {
  if (ctx && ctx->Done()) co_return ctx->Err();
  if (TryAcquire()) co_return Status();
  if (cancellable) {
    // A cancellation that came before the wait would never reach it.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return ErrCanceled();
  }
  auto w = std::make_shared<Waiter>();
  w->sem = this;
  Context::CallbackId id = 0;
  if (ctx) id = ctx->OnDone([w] { w->Withdraw(w); });
  auto permit = AwaitPermit(w, cancellable);
  bool got = co_await std::move(permit);
  if (ctx) ctx->RemoveCallback(id);
  {
    std::lock_guard l(w->mu);  // waits out a callback under way
    w->sem = nullptr;
  }
  if (got) co_return Status();
  Error ended = ctx ? ctx->Err() : Error();
  co_return ended ? ended : ErrCanceled();
}

void AsyncSemaphore::Enqueue(const std::shared_ptr<Waiter>& w, Executor ex, asio::cancellation_slot slot,
                             asio::any_completion_handler<void(bool)> handler) {
  std::unique_lock l(mu_);
  if (w->withdrawn || permits_ > 0) {
    bool got = !w->withdrawn;
    if (got) --permits_;
    l.unlock();
    asio::post(ex, asio::append(std::move(handler), got));
    return;
  }
  if (slot.is_connected()) slot.assign([w](asio::cancellation_type_t) { w->Withdraw(w); });
  w->ex = std::move(ex);
  w->handler.emplace(std::move(handler));
  w->queued = true;
  waiters_.push_back(w);
}

void AsyncSemaphore::Withdraw(const std::shared_ptr<Waiter>& w) {
  std::unique_lock l(mu_);
  if (!w->queued) {
    // Not queued yet (the context ended first): Enqueue completes it at
    // once. After a permit the mark changes nothing.
    w->withdrawn = true;
    return;
  }
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
  w->queued = false;
  auto handler = w->Take();
  Executor ex = w->ex;
  l.unlock();
  asio::post(ex, asio::append(std::move(handler), false));
}

bool AsyncSemaphore::TryAcquire() {
  std::lock_guard l(mu_);
  if (permits_ == 0) return false;
  --permits_;
  return true;
}

void AsyncSemaphore::Release() {
  std::unique_lock l(mu_);
  if (waiters_.empty()) {
    ++permits_;
    return;
  }
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  w->queued = false;
  auto handler = w->Take();
  Executor ex = w->ex;
  l.unlock();
  asio::post(ex, asio::append(std::move(handler), true));  // on the waiter's own executor
}

size_t AsyncSemaphore::Waiters() const {
  std::lock_guard l(mu_);
  return waiters_.size();
}

size_t AsyncSemaphore::Available() const {
  std::lock_guard l(mu_);
  return permits_;
}

}  // namespace krav
