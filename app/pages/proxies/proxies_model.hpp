// The proxies page's lists: the cards of one group (the tab style's grid)
// and the group list of the list style, with the page's hub of services.
#pragma once

#include "pages/proxies/delay_tests.hpp"
#include "pages/proxies/group_list.hpp"

#include "foundation/channel.hpp"
#include "foundation/state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::state {
class Container;
class Scheduler;
}  // namespace tarvix::state

namespace tarvix::pages::proxies {

// The height of one proxy card from the theme's line heights (body-medium,
// body-small, label-small).
double proxyCardHeight(foundation::ProxyCardType type, double bodyMedium, double bodySmall, double labelSmall);
// The tab grid's locate target: none when the grid cannot scroll.
std::optional<double> locateOffset(int selectedIndex, int columns, double cardHeight, double maxExtent);
// The key under which a group's grid keeps its scroll position per profile.
std::string gridStorageKey(std::optional<std::int64_t> profileId, const std::string& group);

// What a card shows beside the proxy itself.
struct CardView {
  foundation::Proxy proxy;
  std::string desc;
  std::optional<std::int64_t> delay;
  bool selected = false;
  bool fixed = false;
  bool operator==(const CardView&) const = default;
};
// Reads the card of a proxy of a group from the state.
CardView cardViewOf(state::Container& c, const foundation::Group& group, const foundation::Proxy& proxy);

class ProxyCardsModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    NameRole = Qt::UserRole + 1,
    TypeRole,
    DescRole,
    BadgeKindRole,   // "button", "spinner" or "text"
    BadgeTextRole,
    BadgeColourRole,
    SelectedRole,
    FixedRole,
  };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // A new list: a reset.
  void reset(std::vector<CardView> cards);
  // The same proxies with new delays or marks: only the rows that differ
  // change; a different list of proxies resets.
  void apply(std::vector<CardView> cards);
  const std::vector<CardView>& cards() const { return cards_; }
  int resets() const { return resets_; }

 private:
  std::vector<CardView> cards_;
  int resets_ = 0;
};

// The list style: one item per header, spacer and row of cards.
class GroupListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    KindRole = Qt::UserRole + 1,  // "header", "spacer" or "row"
    GroupNameRole,
    GroupTypeRole,
    ItemHeightRole,
    ExpandedRole,
    SelectedNameRole,
    GroupIconRole,  // the group's icon text: empty, a data URL or a link
    CardsRole,  // a row's cards: [{ name, type, badgeKind, badgeText, badgeColour, selected, fixed }]
  };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // cards: the shown cards of each group; selected: each group's choice.
  void rebuild(const foundation::ProxiesListState& state, std::vector<std::vector<CardView>> cards,
               std::vector<std::string> selected, double headerHeight, double cardHeight);
  const GroupListLayout& layout() const { return layout_; }
  const std::vector<foundation::Group>& groups() const { return groups_; }
  int columns() const { return columns_; }
  int groupIndex(const std::string& name) const;

 private:
  GroupListLayout layout_;
  std::vector<foundation::Group> groups_;
  std::vector<std::vector<CardView>> cards_;
  std::vector<std::string> selected_;
  foundation::OrderedSet<std::string> unfold_;
  int columns_ = 1;
};

QVariantMap cardMap(const CardView& card);

// What the page acts on, installed by the shell once the core controller
// exists; until then the page shows the state and its actions do nothing.
struct ProxiesPageServices {
  state::Container* container = nullptr;
  state::Scheduler* scheduler = nullptr;
  DelayTestServices delays;
  SelectServices select;
  std::function<void(const std::string& group)> updateCurrentGroupName;
  std::function<void(const foundation::OrderedSet<std::string>&)> updateCurrentUnfoldSet;
};

class ProxiesPageHub : public QObject {
  Q_OBJECT
 public:
  static ProxiesPageHub& instance();
  void install(std::shared_ptr<ProxiesPageServices> services);
  void uninstall() { install(nullptr); }
  std::shared_ptr<ProxiesPageServices> shared() const { return services_; }

 signals:
  void servicesChanged();

 private:
  std::shared_ptr<ProxiesPageServices> services_;
};

}  // namespace tarvix::pages::proxies
