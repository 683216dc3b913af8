/*
 * Connects a connection list page in QML to the state behind it. Changes of kind, activity or
 * services lead to rebuild(), which replaces the holder and the alive_ token together, so a
 * callback made for an earlier state can tell from its expired token that it comes too late. The
 * live list's loop gets its data through fetch(), which runs the refresh action and gives the
 * answer to `done`. Search calls go to the holder, while actions reach the list through the handle
 * from pageHandle().
 */
#include "pages/connections/connections_qml.hpp"

#include "core/coro.hpp"
#include "pages/connections/connection_text.hpp"
#include "pages/connections/page_services.hpp"

#include <QtCore/QPointer>
#include <QtCore/QVariantMap>

namespace tarvix::pages::connections {

namespace f = foundation;

ConnectionsController::ConnectionsController(QObject* parent) : QObject(parent) {
  // Services that come after the page was shown start its state then.
  servicesLink_ = connect(&PagesHub::instance(), &PagesHub::servicesChanged, this, [this] {
    // A hidden page needs no state, and setActive() builds one when it is shown.
    if (active_) rebuild();
  });
}

ConnectionsController::~ConnectionsController() {
  // Cut first, so that a change of services cannot call rebuild() while the members are being
  // destroyed.
  disconnect(servicesLink_);
  *alive_ = false;
}

void ConnectionsController::setKind(const QString& kind) {
  if (kind == kind_) return;
  kind_ = kind;
  emit kindChanged();
  if (active_) rebuild();
}

void ConnectionsController::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  emit activeChanged();
  // Runs for both directions: when the page is hidden, rebuild() builds no new state and drops the
  // old one.
  rebuild();
}

// Without a state QML gets the empty model, never a null pointer.
QObject* ConnectionsController::model() { return holder_ ? &holder_->model() : &empty_; }

bool ConnectionsController::autoScrollToEnd() const { return holder_ ? holder_->infos().autoScrollToEnd : true; }

void ConnectionsController::setAutoScrollToEnd(bool on) {
  // Without a holder there is nowhere to keep the choice, so the call has no effect and the getter
  // goes on answering true.
  if (!holder_ || holder_->infos().autoScrollToEnd == on) return;
  holder_->setAutoScrollToEnd(on);
  emit autoScrollChanged();
}

int ConnectionsController::count() const { return holder_ ? holder_->model().rowCount() : 0; }
// The counter lives in the connections state, so the requests page answers 0 here and false for
// stopped().
int ConnectionsController::refreshes() const { return connections_ ? connections_->refreshes() : 0; }
bool ConnectionsController::stopped() const { return connections_ && connections_->stopped(); }

void ConnectionsController::rebuild() {
  // The old state goes first: its loop ends with it.
  *alive_ = false;
  // Replacing the pointer releases the old token's only owner, which makes the weak copies in
  // earlier callbacks expire.
  alive_ = std::make_shared<bool>(true);
  // This plain pointer refers into the object holder_ owns, so it is cleared before that object
  // goes.
  connections_ = nullptr;
  std::unique_ptr<TrackerInfosHolder> next;
  const auto* s = PagesHub::instance().services();
  f::TrackerInfosState initial;
  initial.query = search_.toStdString();
  if (holder_) initial.autoScrollToEnd = holder_->infos().autoScrollToEnd;
  // If a service is missing, `next` stays null and the page shows the empty model until
  // servicesChanged brings another rebuild.
  if (active_ && s && s->scheduler) {
    if (kind_ == QLatin1String("requests")) {
      if (s->container && s->throttler)
        next = std::make_unique<RequestsPageState>(*s->container, *s->throttler, afterFrameOn(*s->scheduler), initial);
    } else {
      std::weak_ptr<bool> alive = alive_;
      auto state = std::make_unique<ConnectionsPageState>(
          *s->scheduler,
          [this, alive](auto done) {
            if (!alive.expired()) fetch(std::move(done));
          },
          afterFrameOn(*s->scheduler));
      connections_ = state.get();
      // Set before the holder is in place and its signals are connected, so the search typed
      // earlier applies from the first list on.
      state->setQuery(initial.query);
      next = std::move(state);
    }
  }
  holder_ = std::move(next);
  if (holder_) {
    auto* m = &holder_->model();
    // A dataChanged leaves the row count alone but still has to raise the revision, and both
    // properties share the countChanged signal. These connections end with the model, so a rebuild
    // needs no disconnect.
    auto changed = [this] {
      ++revision_;
      emit countChanged();
    };
    connect(m, &QAbstractItemModel::modelReset, this, changed);
    connect(m, &QAbstractItemModel::rowsInserted, this, changed);
    connect(m, &QAbstractItemModel::rowsRemoved, this, changed);
    connect(m, &QAbstractItemModel::dataChanged, this, changed);
  }
  // Emitted last, when holder_ and connections_ are both set, because QML reads the properties
  // again in response.
  emit modelChanged();
  emit countChanged();
  emit autoScrollChanged();
  emit refreshed();
}

actions::ConnectionsPage ConnectionsController::pageHandle() {
  QPointer<ConnectionsController> self(this);
  // Taken now, not when the handle is used: after a rebuild an older handle reads an empty view
  // and its publish is dropped, so a slow action cannot write into the next state.
  std::weak_ptr<bool> alive = alive_;
  return {.current =
              [self, alive] {
                actions::ConnectionsView v;
                if (alive.expired() || !self || !self->holder_) return v;
                const auto& s = self->holder_->infos();
                return actions::ConnectionsView{s.trackerInfos, s.query, s.autoScrollToEnd};
              },
          .publish =
              [self, alive](actions::ConnectionsView v) {
                if (alive.expired() || !self || !self->holder_) return;
                // Starts from the holder's present state and replaces only the records, so a query
                // typed while the action ran is kept.
                auto next = self->holder_->infos();
                next.trackerInfos = std::move(v.trackerInfos);
                self->holder_->publish(std::move(next));
              }};
}

void ConnectionsController::fetch(std::function<void(std::optional<std::vector<f::TrackerInfo>>)> done) {
  auto services = PagesHub::instance().shared();
  if (!services || !services->refresh) {
    // An empty answer tells the loop to stop; it starts again with the next rebuild.
    done(std::nullopt);
    return;
  }
  QPointer<ConnectionsController> self(this);
  std::weak_ptr<bool> alive = alive_;
  // The action publishes into this holder; the loop then only counts it.
  auto list = std::make_shared<std::optional<std::vector<f::TrackerInfo>>>();
  actions::ConnectionsPage page{
      .current = [self, alive] { return self && !alive.expired() ? self->pageHandle().current() : actions::ConnectionsView{}; },
      .publish = [list](actions::ConnectionsView v) { *list = std::move(v.trackerInfos); }};
  // The lambda captures nothing and takes all it needs as parameters: those are copied into the
  // coroutine's frame, while captures would be gone with the lambda object at the first
  // suspension.
  core::detach([](std::shared_ptr<ConnectionsPageServices> s, actions::ConnectionsPage page,
                  std::shared_ptr<std::optional<std::vector<f::TrackerInfo>>> list, QPointer<ConnectionsController> self,
                  std::function<void(std::optional<std::vector<f::TrackerInfo>>)> done) -> QCoro::Task<void> {
    auto asking = s->refresh(std::move(page));
    krav::Status status = co_await std::move(asking);
    if (!status && s->reportError) s->reportError("connections refresh: " + status.error().Message());
    // A success without a published list counts as no answer too, and ends the loop like an error.
    if (status && *list) done(std::move(**list));
    else done(std::nullopt);
    // Comes after `done`, so that QML reads the updated refresh count and stop flag. The
    // controller may have been destroyed during the await, hence the check.
    if (self) emit self->refreshed();
  }(std::move(services), std::move(page), list, self, std::move(done)));
}

void ConnectionsController::setSearchText(const QString& text) {
  if (text == search_) return;
  search_ = text;
  if (holder_) holder_->setQuery(text.toStdString());
  emit searchChanged();
}

void ConnectionsController::toggleSearch() {
  searching_ = !searching_;
  if (!searching_) {
    // Clearing the query as well brings the full list back; otherwise a closed search would go on
    // hiding rows.
    search_.clear();
    if (holder_) holder_->setQuery({});
  }
  emit searchChanged();
}

void ConnectionsController::addKeyword(const QString& word) {
  searching_ = true;
  // With "tcp" in the field, a tap on "DIRECT" gives "tcp DIRECT", which is then searched for as
  // one text.
  search_ = QString::fromStdString(withKeyword(search_.toStdString(), word.toStdString()));
  if (holder_) holder_->setQuery(search_.toStdString());
  emit searchChanged();
}

void ConnectionsController::closeConnection(const QString& id) {
  auto services = PagesHub::instance().shared();
  if (!services || !services->close) return;
  // The coroutine owns a share of the services, which keeps them alive until the action has
  // finished, even if the hub gets others meanwhile.
  core::detach([](std::shared_ptr<ConnectionsPageServices> s, actions::ConnectionsPage page,
                  std::string id) -> QCoro::Task<void> {
    auto closing = s->close(std::move(page), std::move(id));
    krav::Status status = co_await std::move(closing);
    if (!status && s->reportError) s->reportError("close connection: " + status.error().Message());
  }(std::move(services), pageHandle(), id.toStdString()));
}

void ConnectionsController::closeAll() {
  auto services = PagesHub::instance().shared();
  if (!services || !services->closeAll) return;
  core::detach([](std::shared_ptr<ConnectionsPageServices> s, actions::ConnectionsPage page) -> QCoro::Task<void> {
    auto closing = s->closeAll(std::move(page));
    krav::Status status = co_await std::move(closing);
    if (!status && s->reportError) s->reportError("close all connections: " + status.error().Message());
  }(std::move(services), pageHandle()));
}

QVariantList ConnectionsController::detailRows(int row) const {
  QVariantList out;
  // The row counts in the filtered list that is shown, and QML may still ask for one that has just
  // gone, so it is checked against the present model.
  if (!holder_ || row < 0 || row >= holder_->model().rowCount()) return out;
  for (const auto& r : connections::detailRows(holder_->model().items()[std::size_t(row)]))
    out.push_back(QVariantMap{{"key", QString::fromStdString(r.key)},
                              {"value", QString::fromStdString(r.value)},
                              {"chips", qStringList(r.chips)}});
  return out;
}

}  // namespace tarvix::pages::connections
