// The live state of the pages: the requests and logs lists (own copies,
// refreshed at most every 300 ms and only when they changed), the
// connections page's once-a-second refresh, the proxies page's flags and
// search, the group tabs, the start button and the hotkey recorder.
#pragma once

#include "core/timing.hpp"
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

// The logs page's state lives with the page; the requests page shares its
// after-frame hook and view record.
using pages::logs::AfterFrame;
using pages::logs::afterFrameOn;
using pages::logs::ListViewState;
using pages::logs::LogListModel;
using pages::logs::LogsPageState;

// ---- List models ----

class TrackerInfoListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { IdRole = Qt::UserRole + 1, HostRole, ProcessRole, ChainsRole, RuleRole, UploadRole, DownloadRole,
              NetworkRole, DestinationRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void setItems(std::vector<foundation::TrackerInfo> items);
  const std::vector<foundation::TrackerInfo>& items() const { return items_; }
  // Times the list was replaced (a redraw of the page).
  int resets() const { return resets_; }

 private:
  std::vector<foundation::TrackerInfo> items_;
  int resets_ = 0;
};


// ---- Requests page ----

// The logs page's scheme: a copy per buffer change, a trailing throttle of
// 300 ms, and after the next frame the model takes the latest copy when it
// differs.
class RequestsPageState {
 public:
  RequestsPageState(state::Container& c, core::Throttler& throttler, AfterFrame afterFrame,
                    ListViewState initial = {});
  ~RequestsPageState();
  TrackerInfoListModel& model() { return model_; }
  const ListViewState& view() const { return view_; }

 private:
  void refresh();
  state::Container& c_;
  core::Throttler& throttler_;
  AfterFrame afterFrame_;
  TrackerInfoListModel model_;
  ListViewState view_;
  std::vector<foundation::TrackerInfo> latest_;
  std::optional<foundation::BoundedList<foundation::TrackerInfo>> latestBuffer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  state::ProviderSubscription sub_;
};


// ---- Connections page ----

// The core's live connections; the answer is none when the core said
// nothing.
using ConnectionsFetch =
    std::function<void(std::function<void(std::optional<std::vector<foundation::TrackerInfo>>)> done)>;

// After the first frame, and 1 s after each refresh has finished, while the
// page exists. A refresh never overlaps the one before.
class ConnectionsPageState {
 public:
  ConnectionsPageState(state::Scheduler& s, ConnectionsFetch fetch, AfterFrame afterFrame);
  ~ConnectionsPageState();
  TrackerInfoListModel& model() { return model_; }
  int refreshes() const { return refreshes_; }

  static constexpr std::chrono::milliseconds kInterval{1000};

 private:
  void refresh();
  state::Scheduler& s_;
  ConnectionsFetch fetch_;
  TrackerInfoListModel model_;
  std::optional<state::Scheduler::TimerId> timer_;
  int refreshes_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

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
