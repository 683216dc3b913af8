// The live state of the pages: the proxies page's flags and search, the
// group tabs, the start button and the hotkey recorder. The requests,
// connections and logs pages' states live with those pages.
#pragma once

#include "core/timing.hpp"
#include "pages/connections/connections_state.hpp"
#include "pages/logs/logs_state.hpp"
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

// ---- Proxies page ----

class ProxiesPageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasProviders READ hasProviders NOTIFY redraw)
  Q_PROPERTY(bool isTab READ isTab NOTIFY redraw)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
 public:
  explicit ProxiesPageState(state::Container& c, QObject* parent = nullptr);
  bool hasProviders() const { return hasProviders_; }
  bool isTab() const { return isTab_; }
  QString searchText() const { return search_; }
  void setSearchText(const QString& text);
  int redraws() const { return redraws_; }

 signals:
  void redraw();
  void searchTextChanged();

 private:
  bool hasProviders_ = false;
  bool isTab_ = false;
  QString search_;
  int redraws_ = 0;
  state::ProviderSubscription providersSub_, styleSub_, pageSub_;
};

// ---- Group tabs ----

struct TabController {
  int length = 0;
  int index = 0;
};

struct GroupTabServices {
  // The current profile's groups as the controller reads them.
  std::function<std::vector<std::string>()> readCurrentGroups;
  // Makes a group the current profile's current group.
  std::function<void(const std::string&)> updateCurrentGroupName;
};

class ProxyGroupTabs {
 public:
  ProxyGroupTabs(state::Container& c, GroupTabServices services, AfterFrame afterFrame);
  ~ProxyGroupTabs();
  // None while there are no groups.
  const std::optional<TabController>& controller() const { return controller_; }
  // How often the tabs were built.
  int builds() const { return builds_; }
  // A tab switch by the user.
  void selectTab(int index);

 private:
  void rebuild(const std::vector<std::string>& names, const std::optional<std::string>& current);
  void storeCurrent(int index);
  GroupTabServices services_;
  AfterFrame afterFrame_;
  std::optional<std::vector<std::string>> names_;
  std::optional<TabController> controller_;
  int builds_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  state::ProviderSubscription sub_;
};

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
