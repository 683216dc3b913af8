/*
 * Connects the providers page to the services held by PagesHub. The model follows the container of
 * the installed services and is attached again whenever they change, while the hub's failures and
 * messages pass straight through as signals. The actions look up the services at each call and
 * start a detached task, so they return without waiting for its end.
 */
#include "pages/providers/providers_qml.hpp"

#include "core/coro.hpp"
#include "pages/connections/page_services.hpp"

namespace tarvix::pages::providers {

using connections::PagesHub;

ProvidersController::ProvidersController(QObject* parent) : QObject(parent) {
  auto& hub = PagesHub::instance();
  connect(&hub, &PagesHub::servicesChanged, this, &ProvidersController::attach);
  connect(&hub, &PagesHub::failuresRequested, this, &ProvidersController::failuresRequested);
  connect(&hub, &PagesHub::messageRequested, this, &ProvidersController::messageRequested);
  connect(&model_, &QAbstractItemModel::modelReset, this, &ProvidersController::countChanged);
  connect(&model_, &QAbstractItemModel::rowsInserted, this, &ProvidersController::countChanged);
  connect(&model_, &QAbstractItemModel::rowsRemoved, this, &ProvidersController::countChanged);
  // Services installed before this object existed send no signal to it, so the first attach is
  // made by hand.
  attach();
}

void ProvidersController::attach() {
  const auto* s = PagesHub::instance().services();
  model_.attach(s ? s->container : nullptr);
}

void ProvidersController::sync(const QString& name) {
  auto s = PagesHub::instance().shared();
  const auto* p = model_.find(name.toStdString());
  // A name no longer in the model, or a service left unset, makes the call do nothing.
  if (!s || !s->syncProvider || !p) return;
  core::detach(s->syncProvider(*p));
}

void ProvidersController::upload(const QString& name) {
  auto s = PagesHub::instance().shared();
  const auto* p = model_.find(name.toStdString());
  if (!s || !s->uploadProvider || !p) return;
  core::detach(s->uploadProvider(*p));
}

void ProvidersController::updateAll() {
  auto s = PagesHub::instance().shared();
  if (!s || !s->updateAllProviders) return;
  core::detach(s->updateAllProviders());
}

}  // namespace tarvix::pages::providers
