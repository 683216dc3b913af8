// Blocking work (files, archives, runner processes) on a thread of its own;
// the value is handed back on the scheduler's thread.
#pragma once

#include "core/coro.hpp"
#include "state/state.hpp"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <thread>

namespace tarvix::profiles {

template <class T>
QCoro::Task<T> onWorker(state::Scheduler& scheduler, std::function<T()> fn) {
  core::Completion<T> done;
  std::thread([&scheduler, done, fn = std::move(fn)]() mutable {
    auto value = std::make_shared<T>(fn());
    scheduler.post([done, value]() mutable { done.complete(std::move(*value)); });
  }).detach();
  T value = co_await done;
  co_return value;
}

}  // namespace tarvix::profiles
