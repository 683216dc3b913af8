// The live state of the pages: the start button (the hotkey recorder is
// widgets/hotkey_recorder.hpp).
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
#include "widgets/hotkey_recorder.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>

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

// The recorder lives with the shared widgets: the record dialog and the
// shell's tests both use it.
using widgets::HotkeyRecorder;

}  // namespace tarvix::shell
