// The node list page as QML sees it: the main group's nodes, the mode
// card, the sync and delay-test buttons and the node choice.
#pragma once

#include "pages/nodes/nodes_model.hpp"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <memory>

namespace tarvix::pages::nodes {

class NodeListController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(QObject* nodes READ nodes CONSTANT)
  Q_PROPERTY(bool isGlobal READ isGlobal NOTIFY changed)
  Q_PROPERTY(bool isTesting READ isTesting NOTIFY changed)
  Q_PROPERTY(bool isSyncing READ isSyncing NOTIFY changed)
  Q_PROPERTY(bool hasNodes READ hasNodes NOTIFY changed)
  Q_PROPERTY(QString groupName READ groupName NOTIFY changed)
  Q_PROPERTY(QString testUrl READ testUrl NOTIFY changed)
  Q_PROPERTY(bool closed READ closed NOTIFY closeRequested)
 public:
  explicit NodeListController(QObject* parent = nullptr);
  ~NodeListController() override;

  bool active() const { return active_; }
  void setActive(bool on);
  QObject* nodes() { return &model_; }
  NodeListModel& model() { return model_; }
  bool isGlobal() const { return isGlobal_; }
  bool isTesting() const { return flags_->testing; }
  bool isSyncing() const { return flags_->syncing; }
  bool hasNodes() const { return !proxies_.empty(); }
  QString groupName() const { return QString::fromStdString(groupName_); }
  QString testUrl() const { return QString::fromStdString(testUrl_.value_or(std::string())); }
  bool closed() const { return closed_; }
  // Exit-country lookups this page started (tests).
  int exitLookups() const { return exitLookups_; }

  // A tap on a node: stored and sent as the mode asks; the page closes
  // 400 ms after the first tap, once.
  Q_INVOKABLE void select(const QString& name);
  Q_INVOKABLE void switchMode(bool toGlobal);
  // The sync button; nothing while a sync runs.
  Q_INVOKABLE void sync();
  // The delay-test button; nothing while a test runs or without nodes.
  Q_INVOKABLE void test();

 signals:
  void activeChanged();
  void changed();
  // Close once after a choice.
  void closeRequested();
  // A toast: kind "success" or "error" and the message key.
  void toast(const QString& kind, const QString& key);

 private:
  void rebuild();
  void refresh();
  void closeOnce();
  void runOps(const std::vector<struct NodeOp>& ops);

  bool active_ = false;
  std::shared_ptr<NodeListServices> held_;
  std::vector<state::ProviderSubscription> subs_;
  NodeListModel model_;
  std::vector<foundation::Proxy> proxies_;
  std::string groupName_;
  std::optional<std::string> testUrl_;
  bool hasGlobal_ = false;
  bool isGlobal_ = false;
  bool autoTestScheduled_ = false;
  bool closed_ = false;
  bool selectionHandled_ = false;
  int exitLookups_ = 0;
  std::shared_ptr<proxies::NodeListFlags> flags_ = std::make_shared<proxies::NodeListFlags>();
  // Per node: its lookup state and the delay seen at the previous rebuild.
  struct Item {
    std::unique_ptr<proxies::ExitCountryCard> card;
    std::optional<std::int64_t> previousDelay;
  };
  std::map<std::string, Item> items_;
  std::vector<state::Scheduler::TimerId> timers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QMetaObject::Connection servicesLink_;
};

}  // namespace tarvix::pages::nodes
