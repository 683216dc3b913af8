// The proxies page as QML sees it: one controller holding the page's state
// while it is shown, the tab style's cards, the list style's group list,
// the view settings and the page's actions.
#pragma once

#include "pages/proxies/proxies_model.hpp"
#include "pages/proxies/proxies_state.hpp"

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <memory>

namespace tarvix::pages::proxies {

class ProxiesController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(bool isTab READ isTab NOTIFY changed)
  Q_PROPERTY(bool hasProviders READ hasProviders NOTIFY changed)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY changed)
  Q_PROPERTY(QStringList groupNames READ groupNames NOTIFY changed)
  Q_PROPERTY(int currentIndex READ currentIndex NOTIFY changed)
  Q_PROPERTY(QString currentGroupName READ currentGroupName NOTIFY changed)
  Q_PROPERTY(QObject* cards READ cards CONSTANT)
  Q_PROPERTY(QObject* groupList READ groupList CONSTANT)
  Q_PROPERTY(int columns READ columns NOTIFY changed)
  Q_PROPERTY(double cardHeight READ cardHeight NOTIFY changed)
  Q_PROPERTY(double headerHeight READ headerHeight NOTIFY changed)
  Q_PROPERTY(QString cardType READ cardType NOTIFY changed)
  Q_PROPERTY(QVariantMap style READ style NOTIFY changed)
  Q_PROPERTY(bool testing READ testing NOTIFY testingChanged)
 public:
  explicit ProxiesController(QObject* parent = nullptr);
  ~ProxiesController() override;

  bool active() const { return active_; }
  void setActive(bool on);
  bool isTab() const;
  bool hasProviders() const;
  QString searchText() const;
  void setSearchText(const QString& text);
  QStringList groupNames() const { return groupNames_; }
  int currentIndex() const { return currentIndex_; }
  QString currentGroupName() const;
  QObject* cards() { return &cards_; }
  QObject* groupList() { return &list_; }
  ProxyCardsModel& cardsModel() { return cards_; }
  GroupListModel& listModel() { return list_; }
  int columns() const { return columns_; }
  double cardHeight() const;
  double headerHeight() const;
  QString cardType() const;
  QVariantMap style() const;
  bool testing() const { return gate_.busy(); }

  // The theme's measured line heights (the heights follow them).
  Q_INVOKABLE void setLineHeights(double bodyMedium, double bodySmall, double labelSmall, double titleMedium);
  Q_INVOKABLE void selectTab(int index);
  Q_INVOKABLE void selectProxy(const QString& group, const QString& proxy);
  Q_INVOKABLE void testProxy(const QString& group, const QString& proxy);
  // The floating button's test of the current group; false while one runs.
  Q_INVOKABLE bool testCurrentGroup();
  Q_INVOKABLE void testGroup(const QString& group);
  // One field of the view settings: "type", "sortType", "layout",
  // "iconStyle" or "cardType", by value name.
  Q_INVOKABLE void setStyle(const QString& field, const QString& value);
  // The list style.
  Q_INVOKABLE void toggleGroup(const QString& group);
  Q_INVOKABLE QVariantMap stickyHeaderAt(double y) const;
  Q_INVOKABLE double headerOffset(const QString& group, double maxExtent) const;
  // -1 when the header is fully shown.
  Q_INVOKABLE double revealTarget(const QString& group, double viewport, double scroll, double maxExtent) const;
  Q_INVOKABLE double selectedRowTarget(const QString& group) const;
  // The tab grid's locate: -1 when the grid does not scroll.
  Q_INVOKABLE double locateTarget(double maxExtent) const;
  // The grid's scroll position per profile and group.
  Q_INVOKABLE double scrollPosition(const QString& group) const;
  Q_INVOKABLE void saveScrollPosition(const QString& group, double y);

 signals:
  void activeChanged();
  void changed();
  void testingChanged();

 private:
  void rebuild();
  void refresh();
  std::shared_ptr<ProxiesPageServices> services() const;

  bool active_ = false;
  std::unique_ptr<ProxiesPageState> page_;
  std::unique_ptr<ProxyGroupTabs> tabs_;
  std::vector<state::ProviderSubscription> subs_;
  std::shared_ptr<ProxiesPageServices> held_;
  ProxyCardsModel cards_;
  GroupListModel list_;
  QStringList groupNames_;
  int currentIndex_ = -1;
  int columns_ = 2;
  foundation::ProxiesStyleProps style_;
  foundation::Group current_;
  double bodyMedium_ = 20, bodySmall_ = 16, labelSmall_ = 16, titleMedium_ = 22;
  std::map<std::string, double> scroll_;
  std::map<std::string, DelayTestGate> headerGates_;
  DelayTestGate gate_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QMetaObject::Connection servicesLink_;
};

// The delay looks and flag paths for any view: the node list's chip, the
// cards' badge.
class ProxyLooks : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  using QObject::QObject;
  // { text, colour ("" for the theme's muted or primary), tone, backgroundOpacity, syncIcon, pulsing }
  Q_INVOKABLE QVariantMap latencyLook(const QVariant& delay) const;
  // "" for no flag.
  Q_INVOKABLE QString flagAssetPath(const QString& code) const;
  // The flag picture the app ships for the code, as an image source; ""
  // when there is none (the card then shows its default icon).
  Q_INVOKABLE QString flagSource(const QString& code) const;
};

}  // namespace tarvix::pages::proxies
