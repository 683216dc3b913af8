// The live state of the pages: the start button and the hotkey recorder.
// The requests, connections, logs and proxies pages' states live with
// those pages.
#pragma once

#include "core/timing.hpp"
#include "pages/connections/connections_state.hpp"
#include "pages/logs/logs_state.hpp"
#include "pages/proxies/proxies_state.hpp"
#include "foundation/channel.hpp"
#include "foundation/logging.hpp"
#include "foundation/settings.hpp"
#include "state/state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QSet>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::shell {

using core::AfterFrame;
using core::afterFrameOn;
// The connections, requests and logs pages' states live with those pages.
using pages::connections::ConnectionsFetch;
using pages::connections::ConnectionsPageState;
using pages::connections::RequestsPageState;
using pages::connections::TrackerInfoListModel;
using pages::logs::ListViewState;
using pages::logs::LogListModel;
using pages::logs::LogsPageState;
// The proxies page's state and group tabs live with that page.
using pages::proxies::GroupTabServices;
using pages::proxies::ProxiesPageState;
using pages::proxies::ProxyGroupTabs;
using pages::proxies::TabController;

// ---- Start button ----

class StartButtonState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool started READ started NOTIFY startedChanged)
 public:
  static constexpr int kAnimationMs = 200;
  StartButtonState(state::Container& c, AfterFrame afterFrame, QObject* parent = nullptr);
  bool started() const { return started_; }
  // Where the animation starts: 1 when started, 0 when not.
  double initialValue() const { return initial_; }

 signals:
  // After the frame: run the animation towards `started`.
  void startedChanged();

 private:
  bool started_ = false;
  double initial_ = 0;
  AfterFrame afterFrame_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  state::ProviderSubscription sub_;
};

// ---- Hotkey recorder ----

// Follows the key events of the object it filters: a key down or repeat
// records the event's physical key and the modifiers held by other keys;
// a key up changes nothing; events are never consumed.
class HotkeyRecorder : public QObject {
  Q_OBJECT
 public:
  explicit HotkeyRecorder(foundation::HotKeyAction start, QObject* parent = nullptr);
  const foundation::HotKeyAction& value() const { return value_; }
  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void valueChanged();

 private:
  foundation::HotKeyAction value_;
  QSet<int> held_;  // keys down now, by Qt key
};

}  // namespace tarvix::shell
