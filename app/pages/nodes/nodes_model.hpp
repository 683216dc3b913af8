// The node list's rows and what the page acts on. The rows are the main
// group's proxies in the group's order; a new delay or choice changes only
// its rows, a new member list resets the model.
#pragma once

#include "foundation/channel.hpp"
#include "pages/proxies/delay_tests.hpp"
#include "state/state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::pages::nodes {

struct NodeRow {
  std::string name, type;
  bool selected = false;
  // None: never tested; 0: testing; negative: failed.
  std::optional<std::int64_t> delay;
  std::optional<std::string> exitCountry;
  bool operator==(const NodeRow&) const = default;
};

class NodeListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  enum Role { NameRole = Qt::UserRole + 1, TypeRole, SelectedRole, DelayRole, ExitCountryRole };
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return int(rows_.size()); }
  const std::vector<NodeRow>& rows() const { return rows_; }

  // The same members in the same order change only the rows that differ;
  // anything else resets.
  void apply(std::vector<NodeRow> rows);
  // A bare reset of the same rows (the benchmark's yardstick).
  void reset(std::vector<NodeRow> rows);

 signals:
  void countChanged();

 private:
  std::vector<NodeRow> rows_;
};

// What the page acts on, installed by the shell once the core controller
// exists; until then the page shows the state and its actions do nothing.
struct NodeListServices {
  state::Container* container = nullptr;
  state::Scheduler* scheduler = nullptr;
  proxies::DelayTestServices delays;
  proxies::SyncServices sync;
  std::function<void(const std::string& group, const std::string& proxy)> updateCurrentSelectedMap;
  std::function<void(const std::string& group, const std::string& proxy)> scheduleChangeProxy;
  std::function<void(const std::string& group)> updateCurrentGroupName;
  std::function<void()> incrementCheckIpNum;
  // The exit-country lookup through the core.
  proxies::ExitCountryLoader::Lookup exitCountry;
};

class NodeListHub : public QObject {
  Q_OBJECT
 public:
  static NodeListHub& instance();
  void install(std::shared_ptr<NodeListServices> services);
  void uninstall() { install(nullptr); }
  std::shared_ptr<NodeListServices> shared() const { return services_; }
  // The app-wide queue of exit-country lookups (none without services).
  proxies::ExitCountryLoader* exitCountries() const { return loader_.get(); }

 signals:
  void servicesChanged();

 private:
  std::shared_ptr<NodeListServices> services_;
  std::unique_ptr<proxies::ExitCountryLoader> loader_;
};

}  // namespace tarvix::pages::nodes
