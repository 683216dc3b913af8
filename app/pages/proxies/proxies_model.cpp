/*
 * Supplies the proxies page with its Qt models and the shared hub of services. cardViewOf collects
 * what the state holds about one proxy into a CardView; ProxyCardsModel serves such cards as rows,
 * while GroupListModel serves the flattened group list and packs the cards of a row into one value
 * through cardMap. ProxyCardsModel compares new cards with the old ones to keep its signals small,
 * whereas GroupListModel replaces everything under a reset. The hub only stores the services and
 * announces that they were replaced.
 */
#include "pages/proxies/proxies_model.hpp"

#include "state/group_providers.hpp"
#include "state/runtime.hpp"

#include <algorithm>
#include <cmath>

namespace tarvix::pages::proxies {

namespace f = foundation;

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }
QString kindText(BadgeKind k) {
  switch (k) {
    case BadgeKind::button: return QStringLiteral("button");
    case BadgeKind::spinner: return QStringLiteral("spinner");
    default: return QStringLiteral("text");
  }
}
}  // namespace

double proxyCardHeight(f::ProxyCardType type, double bodyMedium, double bodySmall, double labelSmall) {
  // With line heights of 20, 16 and 14 the base is 40 + 16 + 16 + 8 + 4 = 84. An expand card is
  // then 104, a shrink card 84, and the remaining type loses one body line and is 64.
  const double base = 2 * bodyMedium + 16 + bodySmall + 8 + 4;
  switch (type) {
    case f::ProxyCardType::expand: return base + labelSmall + 6;
    case f::ProxyCardType::shrink: return base;
    default: return base - bodyMedium;
  }
}

std::optional<double> locateOffset(int selectedIndex, int columns, double cardHeight, double maxExtent) {
  if (maxExtent <= 0) return std::nullopt;
  // A selected index of -1, for no selection, counts as row 0.
  const int row = std::max(selectedIndex, 0) / std::max(columns, 1);
  // The cards above the row, the spacers between them and 16 more. With cards of 60, row 2 gives
  // 120 + 8 + 16 = 144. For row 0 the spacer term is -8, which leaves 8.
  const double offset = row * cardHeight + (row - 1) * kSpacer + 16;
  return std::min(offset, maxExtent);
}

std::string gridStorageKey(std::optional<std::int64_t> profileId, const std::string& group) {
  // Profile 7 and group "Auto" give "7_proxiesTabList_Auto". Without a profile the key starts with
  // "null", so it can't meet a numbered one.
  return (profileId ? std::to_string(*profileId) : std::string("null")) + "_proxiesTabList_" + group;
}

CardView cardViewOf(state::Container& c, const f::Group& group, const f::Proxy& proxy) {
  CardView v;
  v.proxy = proxy;
  v.desc = c.read(state::getProxyDescProvider(proxy));
  // Delays are looked up by proxy and test URL together, so the group's own URL has to be passed
  // along.
  v.delay = c.read(state::getDelayProvider(state::DelayArgument{.proxyName = proxy.name, .testUrl = group.testUrl}));
  const auto selected = c.read(state::getSelectedProxyNameProvider(group.name));
  v.selected = selected && *selected == proxy.name;
  // In a computed group the member in use and the stored choice are read separately, because they
  // may differ. Only the stored one marks a card as fixed, and in other groups the mark stays
  // false.
  if (f::isComputedSelectedGroup(group.type)) {
    const auto stored = c.read(state::getProxyNameProvider(group.name));
    v.fixed = stored && *stored == proxy.name;
  }
  return v;
}

// The keys equal the names in ProxyCardsModel::roleNames, so a card delegate can read the same
// fields in either style. Keep the two in step.
QVariantMap cardMap(const CardView& card) {
  const auto badge = delayBadgeLook(card.delay);
  return {{"name", qs(card.proxy.name)},         {"type", qs(card.proxy.type)},
          {"desc", qs(card.desc)},               {"badgeKind", kindText(badge.kind)},
          {"badgeText", qs(badge.text)},         {"badgeColour", qs(badge.colour)},
          {"selected", card.selected},           {"fixed", card.fixed}};
}

// ---- Cards ----

int ProxyCardsModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : int(cards_.size());
}

QVariant ProxyCardsModel::data(const QModelIndex& index, int role) const {
  // Rejects invalid, foreign and out-of-range indexes, which makes the unchecked access to cards_
  // below valid.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& c = cards_[std::size_t(index.row())];
  switch (role) {
    case NameRole: case Qt::DisplayRole: return qs(c.proxy.name);
    case TypeRole: return qs(c.proxy.type);
    case DescRole: return qs(c.desc);
    case BadgeKindRole: return kindText(delayBadgeLook(c.delay).kind);
    case BadgeTextRole: return qs(delayBadgeLook(c.delay).text);
    case BadgeColourRole: return qs(delayBadgeLook(c.delay).colour);
    case SelectedRole: return c.selected;
    case FixedRole: return c.fixed;
    default: return {};
  }
}

QHash<int, QByteArray> ProxyCardsModel::roleNames() const {
  return {{NameRole, "name"},           {TypeRole, "type"},         {DescRole, "desc"},
          {BadgeKindRole, "badgeKind"}, {BadgeTextRole, "badgeText"}, {BadgeColourRole, "badgeColour"},
          {SelectedRole, "selected"},   {FixedRole, "fixed"}};
}

// The swap has to sit between the begin and end calls, as views drop their indexes and read the
// rows anew around them.
void ProxyCardsModel::reset(std::vector<CardView> cards) {
  beginResetModel();
  cards_ = std::move(cards);
  ++resets_;
  endResetModel();
}

void ProxyCardsModel::apply(std::vector<CardView> cards) {
  bool same = cards.size() == cards_.size();
  // Compares the proxies position by position, so a mere change of order also resets. The size
  // test comes first and stops the loop before it could read past cards_.
  for (std::size_t i = 0; same && i < cards.size(); ++i) same = cards[i].proxy == cards_[i].proxy;
  if (!same) {
    reset(std::move(cards));
    return;
  }
  // Runs of changed rows, one signal each.
  std::size_t i = 0;
  while (i < cards.size()) {
    if (cards[i] == cards_[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    // Rows are stored before the signal, so a view that reads at once gets the new values. If rows
    // 1, 2 and 4 differ, the signals cover 1 to 2 and then 4 alone. Moved-from cards aren't looked
    // at again, since i continues at j.
    while (j < cards.size() && !(cards[j] == cards_[j])) {
      cards_[j] = std::move(cards[j]);
      ++j;
    }
    emit dataChanged(index(int(i)), index(int(j - 1)));
    i = j;
  }
}

// ---- Group list ----

int GroupListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(layout_.items.size());
}

QVariant GroupListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& item = layout_.items[std::size_t(index.row())];
  // An item's group number indexes groups_, cards_ and selected_ alike; rebuild gives all three
  // the same length.
  const auto& g = groups_[std::size_t(item.group)];
  switch (role) {
    case KindRole:
      return item.kind == ListItemKind::header ? QStringLiteral("header")
             : item.kind == ListItemKind::row  ? QStringLiteral("row")
                                               : QStringLiteral("spacer");
    case GroupNameRole: case Qt::DisplayRole: return qs(g.name);
    case GroupTypeRole: return qs(std::string(f::enumName(g.type)));
    case ItemHeightRole: return layout_.heights[std::size_t(index.row())];
    case ExpandedRole: return unfold_.contains(g.name);
    case SelectedNameRole: return qs(selected_[std::size_t(item.group)]);
    case GroupIconRole: return qs(g.icon);
    case CardsRole: {
      QVariantList row;
      if (item.kind != ListItemKind::row) return row;
      const auto& cards = cards_[std::size_t(item.group)];
      // The first bound handles a short last row: with five cards in two columns, the row starting
      // at 4 returns one card.
      for (std::size_t k = std::size_t(item.firstProxy); k < cards.size() && k < std::size_t(item.firstProxy + columns_); ++k)
        row.push_back(cardMap(cards[k]));
      return row;
    }
    default: return {};
  }
}

QHash<int, QByteArray> GroupListModel::roleNames() const {
  return {{KindRole, "kind"},           {GroupNameRole, "groupName"},       {GroupTypeRole, "groupType"},
          {ItemHeightRole, "itemHeight"}, {ExpandedRole, "expanded"},       {SelectedNameRole, "selectedName"},
          {GroupIconRole, "groupIcon"},   {CardsRole, "cards"}};
}

void GroupListModel::rebuild(const f::ProxiesListState& state, std::vector<std::vector<CardView>> cards,
                             std::vector<std::string> selected, double headerHeight, double cardHeight) {
  beginResetModel();
  groups_ = state.groups;
  cards_ = std::move(cards);
  // Pads or cuts to one entry per group, so data can index by group whatever length the caller
  // passed. The same goes for selected_ below.
  cards_.resize(groups_.size());
  selected_ = std::move(selected);
  selected_.resize(groups_.size());
  unfold_ = state.currentUnfoldSet;
  columns_ = int(std::max<std::int64_t>(state.columns, 1));
  std::vector<GroupSection> sections;
  // Rows are counted from the group's full proxy list, not from the cards passed in, so an
  // unfolded group needs a card for each of its proxies to fill its rows.
  for (const auto& g : groups_) sections.push_back({g.all.size(), unfold_.contains(g.name)});
  layout_ = layoutGroupList(sections, columns_, headerHeight, cardHeight);
  endResetModel();
}

// The first group of that name wins; -1 when there is none.
int GroupListModel::groupIndex(const std::string& name) const {
  for (std::size_t i = 0; i < groups_.size(); ++i)
    if (groups_[i].name == name) return int(i);
  return -1;
}

// ---- Hub ----

ProxiesPageHub& ProxiesPageHub::instance() {
  static ProxiesPageHub hub;
  return hub;
}

void ProxiesPageHub::install(std::shared_ptr<ProxiesPageServices> services) {
  // Stored before the signal, because listeners fetch the new services through shared(). A null
  // pointer means uninstalled.
  services_ = std::move(services);
  emit servicesChanged();
}

}  // namespace tarvix::pages::proxies
