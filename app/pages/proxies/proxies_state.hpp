// The proxies page's live state: its flags and search, and the group tabs
// of the tab style, which follow the current profile's groups and store
// the current one after the frame.
#pragma once

#include "core/timing.hpp"
#include "foundation/settings.hpp"
#include "state/state.hpp"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::pages::proxies {

using core::AfterFrame;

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

}  // namespace tarvix::pages::proxies
