// The update operations that state holders share, the loading flag, and
// the families of flags and selections that lists and areas use.
#pragma once

#include "foundation/enums.hpp"
#include "foundation/logging.hpp"
#include "foundation/value.hpp"
#include "state/state.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tarvix::state {

// ---- Shared holder operations ----

// An int counter whose increments ask watchers to act again.
class CounterHolder : public StateHolder<std::int64_t> {
 public:
  using StateHolder<std::int64_t>::StateHolder;
  // The state becomes the old value plus one; gives the old value.
  std::int64_t incrementState() {
    auto old = state();
    setState(old + 1);
    return old;
  }
};

// A holder of a BoundedList: every change publishes a new list object over
// the same items, so watchers are always told.
template <class T>
class BoundedListHolder : public StateHolder<foundation::BoundedList<T>> {
 public:
  using StateHolder<foundation::BoundedList<T>>::StateHolder;
  void appendBounded(T item) {
    auto next = this->state().copy();
    next.add(std::move(item));
    this->setState(std::move(next));
  }
  void clearBoundedState() {
    auto next = this->state().copy();
    next.clear();
    this->setState(std::move(next));
  }
};

// ---- The loading flag ----

// Shows a loading indicator for at least one second: a stop within a
// second of the start is held back until the second is over, and a start
// in between wins over it.
class LoadingHolder final : public FamilyNotifier<bool, foundation::LoadingTag> {
 public:
  static constexpr std::chrono::milliseconds kMinimum{1000};

  ~LoadingHolder() override;
  bool build(Ref& ref) override;
  void startLoading();
  void stopLoading();

 private:
  void cancelStopTimer();
  Scheduler& scheduler();
  Scheduler* scheduler_ = nullptr;
  std::optional<std::chrono::microseconds> startedAt_;
  std::optional<Scheduler::TimerId> stopTimer_;
};

// ---- Family holders ----

class QueryHolder final : public FamilyNotifier<std::string, foundation::QueryTag> {
 public:
  std::string build(Ref&) override { return ""; }
};

class IsUpdatingHolder final : public FamilyNotifier<bool, std::string> {
 public:
  bool build(Ref&) override { return false; }
};

using ItemKeys = foundation::OrderedSet<std::string>;

class SelectedItemsHolder final : public FamilyNotifier<ItemKeys, std::string> {
 public:
  ItemKeys build(Ref&) override { return {}; }
  template <class F>
  void updateState(F&& fn) {
    setState(fn(state()));
  }
};

class SelectedItemHolder final : public FamilyNotifier<std::optional<std::string>, std::string> {
 public:
  std::optional<std::string> build(Ref&) override { return std::nullopt; }
  // A none result keeps the selection; setState(std::nullopt) clears it.
  template <class F>
  void updateState(F&& fn) {
    std::optional<std::string> next = fn(state());
    if (next) setState(std::move(next));
  }
};

using LoadingFamily = Family<foundation::LoadingTag, NotifierProvider<LoadingHolder>>;
using QueryFamily = Family<foundation::QueryTag, NotifierProvider<QueryHolder>>;
using IsUpdatingFamily = Family<std::string, NotifierProvider<IsUpdatingHolder>>;
using SelectedItemsFamily = Family<std::string, NotifierProvider<SelectedItemsHolder>>;
using SelectedItemFamily = Family<std::string, NotifierProvider<SelectedItemHolder>>;

// The loading indicator of one area; its members live for the whole run.
inline const LoadingFamily loadingProvider("loadingProvider", notifierMembers<LoadingHolder>(Lifetime::keepAlive));
// The search text of one list.
inline const QueryFamily queryProvider("queryProvider", notifierMembers<QueryHolder>());
// One profile or provider being updated ("provider_" + name for a provider).
inline const IsUpdatingFamily isUpdatingProvider("isUpdatingProvider", notifierMembers<IsUpdatingHolder>());
// Multi-selection of a list editor.
inline const SelectedItemsFamily selectedItemsProvider("selectedItemsProvider",
                                                       notifierMembers<SelectedItemsHolder>());
// Single selection of a list.
inline const SelectedItemFamily selectedItemProvider("selectedItemProvider", notifierMembers<SelectedItemHolder>());

}  // namespace tarvix::state
