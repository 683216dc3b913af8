// Cancellation contexts: a deadline and a cancel signal with an end reason.
//
// Every dial, listen and fetch takes one. A context is done when it is
// canceled, when its deadline passes or when its parent is done; Err() then
// tells why ("context canceled", "context deadline exceeded" or the cause given
// to the cancel function). OnDone registers a callback that runs once, on the
// thread that ends the context (immediately when it already ended).
#pragma once

#include "common/error.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace krav {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Cancels its context with the given cause (an empty cause means "context
// canceled"); later calls do nothing.
using CancelFunc = std::function<void(Error cause)>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // Empty while not done.
  Error Err() const;
  // The earliest deadline of this context and its parents.
  std::optional<TimePoint> Deadline() const { return deadline_; }

  using CallbackId = uint64_t;
  // Runs fn once when the context ends; returns an id for RemoveCallback.
  // When the context has already ended, fn runs at once and 0 is returned.
  CallbackId OnDone(std::function<void()> fn);
  // Withdraws a callback; true when it was withdrawn before it started, false
  // when it has started (or finished) already, or for the id 0.
  bool RemoveCallback(CallbackId id);

  // Ends the context (also used by the cancel functions and timers).
  void Cancel(Error cause);

  struct Private;  // construction token

  explicit Context(Private);

 private:
  void ArmTimer();

  mutable std::mutex mu_;
  Error err_;
  std::optional<TimePoint> deadline_;
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks_;
  CallbackId next_id_ = 1;
  ContextPtr parent_;
  CallbackId parent_cb_ = 0;
  uint64_t alarm_ = 0;  // the deadline's runtime alarm, 0 when none
};

}  // namespace krav
