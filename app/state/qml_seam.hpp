// The seam through which the shell's QObject bridge shows a provider to
// QML: a `BoundValue` reads the value and calls `changed` after each change,
// where the bridge emits its NOTIFY signal; the QML property getter calls
// `value()`. Writes go the other way, through the provider's notifier.
//
//   class ProxiesBridge : public QObject {
//     Q_OBJECT
//     Q_PROPERTY(int columns READ columns NOTIFY columnsChanged)
//    public:
//     explicit ProxiesBridge(Container& c)
//         : columns_(c, getProxiesColumnsProvider, [this] { emit columnsChanged(); }) {}
//     int columns() const { return int(columns_.value()); }
//    signals:
//     void columnsChanged();
//    private:
//     BoundValue<std::int64_t> columns_;
//   };
//
// Records reach QML as QVariantMaps built from their JSON form or as
// list models; that conversion belongs to the bridge.
#pragma once

#include "state/state.hpp"

#include <functional>
#include <utility>

namespace tarvix::state {

template <class T>
class BoundValue {
 public:
  template <class P>
  BoundValue(Container& c, const P& provider, std::function<void()> changed)
      : value_(c.read(provider)), changed_(std::move(changed)) {
    Listener<T> update = [this](const std::optional<T>&, const T& next) {
      value_ = next;
      if (changed_) changed_();
    };
    // Listening keeps the provider alive for as long as the binding lives.
    sub_ = c.listen(static_cast<const ProviderOf<T>&>(provider), update);
  }
  template <class S>
  BoundValue(Container& c, const Selection<S>& selection, std::function<void()> changed)
      : value_(c.read(selection)), changed_(std::move(changed)) {
    Listener<T> update = [this](const std::optional<T>&, const T& next) {
      value_ = next;
      if (changed_) changed_();
    };
    sub_ = c.listen(selection, update);
  }
  BoundValue(const BoundValue&) = delete;
  BoundValue& operator=(const BoundValue&) = delete;

  const T& value() const { return value_; }

 private:
  T value_;
  std::function<void()> changed_;
  ProviderSubscription sub_;
};

}  // namespace tarvix::state
