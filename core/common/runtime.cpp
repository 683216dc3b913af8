#include "common/async.hpp"
#include "common/lanes.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <optional>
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
  std::unique_ptr<asio::thread_pool> blocking;
  PanicHandler panic;
};

// The lane the calling thread runs, if it is a lane thread.
thread_local asio::io_context* tLane = nullptr;

State& state() {
  static State* s = new State;  // never destroyed: tasks may outlive main's statics
  return *s;
}

void StartLocked(State& s, unsigned threads) {
  if (s.io) return;
  // Once for the process, before the pools' threads exist: a write into a
  // socket or pipe whose peer is gone fails with EPIPE instead of ending the
  // process (splice(2) has no MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  s.io = std::make_unique<asio::io_context>(static_cast<int>(threads));
  s.guard.emplace(s.io->get_executor());
  for (unsigned i = 0; i < threads; ++i) s.threads.emplace_back([io = s.io.get()] { io->run(); });
  s.lanes.resize(threads);
  for (auto& lane : s.lanes) {
    lane.io = std::make_unique<asio::io_context>(1);
    lane.guard.emplace(lane.io->get_executor());
    s.threads.emplace_back([io = lane.io.get()] {
      tLane = io;
      io->run();
    });
  }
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

awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

awaitable<Error> WaitDone(ContextPtr ctx) {
  if (ctx->Done()) co_return ctx->Err();
  AsyncSemaphore done(0);
  auto ex = co_await asio::this_coro::executor;
  auto id = ctx->OnDone([&done] { done.Release(); });
  co_await done.Acquire();
  ctx->RemoveCallback(id);
  co_return ctx->Err();
}

awaitable<void> AsyncSemaphore::Acquire() {
  if (TryAcquire()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        std::unique_lock l(mu_);
        if (permits_ > 0) {
          --permits_;
          l.unlock();
          asio::post(std::move(handler));
          return;
        }
        Executor ex = asio::get_associated_executor(handler);
        waiters_.emplace_back(std::move(ex), std::move(handler));
      },
      asio::use_awaitable);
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
  auto [ex, h] = std::move(waiters_.front());
  waiters_.pop_front();
  l.unlock();
  asio::post(ex, std::move(h));  // on the waiter's own executor
}

size_t AsyncSemaphore::Available() const {
  std::lock_guard l(mu_);
  return permits_;
}

}  // namespace krav
