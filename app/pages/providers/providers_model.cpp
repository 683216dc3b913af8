/*
 * Turns the external providers into titled sections and serves them to QML as a flat list model.
 * attach subscribes to the container's list, and each list that arrives goes through setProviders,
 * which builds fresh rows with providerRows and then patches the old ones in place or resets the
 * model. followFlags then fits the updating-flag subscriptions to the names now shown, so a flag
 * change refreshes only the rows of that provider.
 */
#include "pages/providers/providers_model.hpp"

#include "l10n/l10n.hpp"
#include "pages/connections/connection_text.hpp"
#include "state/families.hpp"
#include "state/runtime.hpp"

#include <QtCore/QVariantMap>

namespace tarvix::pages::providers {

namespace f = foundation;

// Each section is one pass over the list, so the list's order holds inside it, and the title goes
// out with the first match. Rule r1 followed by Proxy p1 gives proxyProviders, p1, ruleProviders,
// r1.
std::vector<ProviderRow> providerRows(const std::vector<f::ExternalProvider>& list) {
  std::vector<ProviderRow> out;
  for (const auto& [type, key] : {std::pair{"Proxy", "proxyProviders"}, std::pair{"Rule", "ruleProviders"}}) {
    bool titled = false;
    for (const auto& p : list) {
      if (p.type != type) continue;
      if (!titled) out.push_back({key, {}});
      titled = true;
      out.push_back({{}, p});
    }
  }
  return out;
}

QString providerTimeLine(const f::ExternalProvider& p, const f::DateTime& now) {
  // Zero or a negative time counts as never updated: the line stays empty even when count is 5.
  if (p.updateAt.micros() <= 0) return {};
  QString line = connections::relativeTimeText(p.updateAt, now);
  if (p.count != 0) line += QStringLiteral("  ·  ") + QString::number(p.count) + l10n::L10n().entries();
  return line;
}

ProvidersModel::ProvidersModel(QObject* parent) : QAbstractListModel(parent) {}

int ProvidersModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant ProvidersModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(rows_.size())) return {};
  const auto& r = rows_[std::size_t(index.row())];
  // On a title row this is a default provider, so the time line and the updating flag test
  // titleKey as well.
  const auto& p = r.provider;
  auto qs = [](const std::string& s) { return QString::fromStdString(s); };
  switch (role) {
    case KindRole: return r.titleKey.empty() ? QStringLiteral("provider") : QStringLiteral("title");
    case TitleKeyRole: return qs(r.titleKey);
    case NameRole: return qs(p.name);
    case TypeRole: return qs(p.type);
    case VehicleTypeRole: return qs(p.vehicleType);
    case CountRole: return qint64(p.count);
    case TimeLineRole: return r.titleKey.empty() ? providerTimeLine(p, now_ ? now_() : f::DateTime::now()) : QString();
    case SubscriptionRole:
      if (!p.subscriptionInfo) return QVariant();
      return QVariantMap{{"upload", qint64(p.subscriptionInfo->upload)},
                         {"download", qint64(p.subscriptionInfo->download)},
                         {"total", qint64(p.subscriptionInfo->total)},
                         {"expire", qint64(p.subscriptionInfo->expire)}};
    case UpdatingRole: return r.titleKey.empty() && updating(p.name);
    case HasPathRole: return p.path.has_value();
    default: return {};
  }
}

QHash<int, QByteArray> ProvidersModel::roleNames() const {
  return {{KindRole, "kind"},          {TitleKeyRole, "titleKey"},         {NameRole, "name"},
          {TypeRole, "type"},          {VehicleTypeRole, "vehicleType"},   {CountRole, "count"},
          {TimeLineRole, "timeLine"},  {SubscriptionRole, "subscription"}, {UpdatingRole, "updating"},
          {HasPathRole, "hasPath"}};
}

bool ProvidersModel::updating(const std::string& name) const {
  return c_ && c_->read(state::isUpdatingProvider("provider_" + name));
}

void ProvidersModel::attach(state::Container* c) {
  // The old subscriptions go before the container changes: followFlags reuses them by name, and
  // one left over would keep following the previous container.
  listSub_ = {};
  flagSubs_.clear();
  c_ = c;
  if (!c_) {
    setProviders({});
    return;
  }
  using List = std::vector<f::ExternalProvider>;
  listSub_ = c_->listen(state::providersProvider, state::Listener<List>([this](const auto&, const List& next) {
    setProviders(next);
  }), true);
}

void ProvidersModel::setProviders(const std::vector<f::ExternalProvider>& list) {
  auto next = providerRows(list);
  // Same shape means the same titles and names at the same positions. A count going from 1 to 9
  // then only emits dataChanged for its row, while an added, removed or moved provider resets the
  // model.
  bool sameShape = next.size() == rows_.size();
  for (std::size_t i = 0; sameShape && i < next.size(); ++i)
    sameShape = next[i].titleKey == rows_[i].titleKey && next[i].provider.name == rows_[i].provider.name;
  if (sameShape) {
    // A provider read back after an update: its card changes in place.
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (f::deepEqual(next[i].provider, rows_[i].provider)) continue;
      rows_[i] = std::move(next[i]);
      emit dataChanged(index(int(i)), index(int(i)));
    }
  } else {
    beginResetModel();
    rows_ = std::move(next);
    endResetModel();
  }
  followFlags();
}

void ProvidersModel::followFlags() {
  if (!c_) return;
  std::map<std::string, state::ProviderSubscription> subs;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (!rows_[i].titleKey.empty()) continue;
    const std::string name = rows_[i].provider.name;
    // A name still shown keeps its subscription, which moves to the new map. Those left behind go
    // when the new map replaces the old one at the end.
    if (auto it = flagSubs_.find(name); it != flagSubs_.end()) {
      subs.emplace(name, std::move(it->second));
      continue;
    }
    subs.emplace(name, c_->listen(state::isUpdatingProvider("provider_" + name),
                                  state::Listener<bool>([this, name](const auto&, bool) {
                                    // The rows are searched by name when the flag changes, because
                                    // the provider may have moved since the subscription was made.
                                    for (std::size_t k = 0; k < rows_.size(); ++k)
                                      if (rows_[k].titleKey.empty() && rows_[k].provider.name == name)
                                        emit dataChanged(index(int(k)), index(int(k)), {UpdatingRole});
                                  })));
  }
  flagSubs_ = std::move(subs);
}

// The pointer leads into rows_, so it must not be kept across a setProviders call. If both
// sections hold the name, the proxy provider wins, as its row comes first.
const f::ExternalProvider* ProvidersModel::find(const std::string& name) const {
  for (const auto& r : rows_)
    if (r.titleKey.empty() && r.provider.name == name) return &r.provider;
  return nullptr;
}

}  // namespace tarvix::pages::providers
