// Scope guards of the deadline wrappers' waits. They have constructors:
// brace-initialised aggregates in coroutine frames are destroyed twice by
// g++ 12.
#pragma once

#include "net/deadline/pipe_deadline.hpp"

#include <atomic>
#include <memory>

namespace krav::net::deadline {

// Keeps a wake-up on a waiter list for the scope.
struct WaiterGuard {
  WaiterGuard(WaiterList& l, std::shared_ptr<Wakeup> wk) : list(l), w(std::move(wk)) { list.Add(w); }
  ~WaiterGuard() { list.Remove(w); }
  WaiterGuard(const WaiterGuard&) = delete;
  WaiterGuard& operator=(const WaiterGuard&) = delete;
  WaiterList& list;
  std::shared_ptr<Wakeup> w;
};

// Clears a flag when the scope ends (null: nothing to clear).
struct FlagGuard {
  explicit FlagGuard(std::atomic<bool>* f) : flag(f) {}
  ~FlagGuard() {
    if (flag) flag->store(false);
  }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;
  std::atomic<bool>* flag;
};

}  // namespace krav::net::deadline
