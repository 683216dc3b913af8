// The providers page's list: the proxy providers, then the rule providers,
// each section under its title and left out when it has no provider. Each
// provider row carries what its card shows.
#pragma once

#include "foundation/channel.hpp"
#include "state/state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QString>

#include <functional>
#include <map>
#include <vector>

namespace tarvix::pages::providers {

// One row of the page: a section title (its message key) or a provider.
struct ProviderRow {
  std::string titleKey;  // "proxyProviders", "ruleProviders"; empty on a provider row
  foundation::ExternalProvider provider;
};

// Only "Proxy" and "Rule" (exactly so) are shown, each in its own section.
std::vector<ProviderRow> providerRows(const std::vector<foundation::ExternalProvider>& list);

// The card's time line: the age of the update, then "  ·  ", the count and
// " entries" when the count is not 0; empty when never updated.
QString providerTimeLine(const foundation::ExternalProvider& p, const foundation::DateTime& now);

class ProvidersModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { KindRole = Qt::UserRole + 1, TitleKeyRole, NameRole, TypeRole, VehicleTypeRole, CountRole,
              TimeLineRole, SubscriptionRole, UpdatingRole, HasPathRole };
  explicit ProvidersModel(QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Follows the container's providers and their updating flags; none
  // detaches.
  void attach(state::Container* c);
  void setProviders(const std::vector<foundation::ExternalProvider>& list);
  void setNow(std::function<foundation::DateTime()> now) { now_ = std::move(now); }
  const std::vector<ProviderRow>& rows() const { return rows_; }
  // The provider of that name, when shown.
  const foundation::ExternalProvider* find(const std::string& name) const;

 private:
  void followFlags();
  bool updating(const std::string& name) const;

  std::vector<ProviderRow> rows_;
  state::Container* c_ = nullptr;
  std::function<foundation::DateTime()> now_;
  state::ProviderSubscription listSub_;
  std::map<std::string, state::ProviderSubscription> flagSubs_;
};

}  // namespace tarvix::pages::providers
