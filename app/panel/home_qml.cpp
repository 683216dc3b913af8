/*
 * Feeds the QML pages of the panel from one shared set of services that a process-wide hub
 * completes, hands out and announces. A page takes hold of the services while it is active and
 * lets go of them when it is not; the announcements list asks the hub at each load. Panel requests
 * run as detached coroutines that carry their own references and look, after waiting, at a mounted
 * flag or a guarded pointer before touching the page. The hub also holds the flags that keep two
 * pages from opening a status dialog at once, and a one-shot flag that makes the account page sync
 * again after a visit to the store. The services must be installed before a page can do more than
 * show its defaults.
 */
#include "panel/home_qml.hpp"

#include "core/coro.hpp"
#include "foundation/enum.hpp"
#include "foundation/launcher.hpp"
#include "foundation/logging.hpp"
#include "foundation/qtext.hpp"
#include "l10n/l10n_delegate.hpp"
#include "panel/panel_type.hpp"
#include "panel/session.hpp"
#include "state/group_providers.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/secret_store.hpp"
#include "state/settings_notifiers.hpp"
#include "widgets/image_cache.hpp"

#include <boost/json.hpp>
#include <qcoro/qcorofuture.h>

#include <QtCore/QPointer>

namespace tarvix::panel {

namespace f = foundation;
namespace json = boost::json;
using Clock = std::chrono::system_clock;

namespace {

using foundation::qs;
QString statusName(f::SubscriptionStatus s) { return qs(f::enumName(s)); }

// Missing stores, a failed read and an empty cache all come out as no plan, so callers have one
// case to handle instead of three.
std::optional<UserPlan> cachedPlan(PanelHomeServices& s) {
  if (!s.prefs || !s.secrets) return std::nullopt;
  auto plan = readCachedUserInfo(*s.prefs, *s.secrets);
  if (!plan) return std::nullopt;
  return *plan;
}

// Reads the services' clock, not the system's, so the alert's timing follows whatever clock was
// installed.
std::int64_t nowMillis(PanelHomeServices& s) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(s.now().time_since_epoch()).count();
}

// The panel sync's "sync" request and its caching, until the panel sync
// is wired: true when the panel answered status 1.
QCoro::Task<bool> standInSync(std::shared_ptr<PanelHomeServices> s) {
  auto plan = cachedPlan(*s);
  // The request is made in the name of the cached token, so without a plan or with an empty token
  // nothing is sent and the sync counts as failed.
  if (!plan || !plan->token || plan->token->empty() || !s->call) co_return false;
  PanelCall call{.action = "sync", .params = json::object{{"token", *plan->token}}};
  call.timeout = std::chrono::seconds(10);
  auto asking = s->call(std::move(call));
  auto answer = co_await std::move(asking);
  if (!answer || !answerSucceeded(*answer)) co_return false;
  // The answer is cached before the task ends because the default planStatus judges the cached
  // plan: a caller that asks for the status right after this sync sees the new one.
  if (s->prefs && s->secrets) (void)cacheUserInfo(*s->prefs, *s->secrets, *answer);
  co_return true;
}

}  // namespace

// Fills only the hooks that are still empty, so those set by the caller stay as they are.
// Afterwards call, openBrowser, planStatus and appLog can be used without a null check, which the
// pages rely on; the other hooks may still be empty and are tested before use.
void completeHomeServices(PanelHomeServices& s) {
  if (!s.call) s.call = [](PanelCall call) { return callPanel(std::move(call)); };
  // The link is taken by value, so the coroutine owns its text while it waits for the launcher.
  if (!s.openBrowser)
    s.openBrowser = [](std::string link) -> QCoro::Task<bool> {
      QFuture<bool> opening = f::launchExternal(QString::fromStdString(link));
      const bool opened = co_await opening;
      co_return opened;
    };
  // The hook keeps a reference to the very object it is stored in. The services must therefore
  // stay at their address: a copied or moved object would still read the plan and clock of the one
  // it came from.
  if (!s.planStatus) s.planStatus = [&s] { return planStatusStandIn(cachedPlan(s), s.now()); };
  if (!s.appLog) s.appLog = [](const std::string& text) { f::appLog(text); };
}

// ---- Hub ----

PanelHomeHub& PanelHomeHub::instance() {
  static PanelHomeHub hub;
  return hub;
}

// Null is accepted and leaves the pages without services. The signal goes out last, so an active
// page that rebuilds on it finds the hooks already filled.
void PanelHomeHub::install(std::shared_ptr<PanelHomeServices> services) {
  services_ = std::move(services);
  if (services_) {
    completeHomeServices(*services_);
    // The two hooks below are stored inside the services, so a strong pointer in them would form a
    // cycle and the services would never be freed.
    std::weak_ptr<PanelHomeServices> weak = services_;
    if (!services_->refreshStatusOnly)
      services_->refreshStatusOnly = [weak]() -> QCoro::Task<f::SubscriptionStatus> {
        // Locked before the first wait: from here on the local pointer keeps the services alive,
        // and with them this hook, until the coroutine ends.
        auto s = weak.lock();
        if (!s) co_return f::SubscriptionStatus::noPlan;
        auto syncing = standInSync(s);
        // The result is dropped on purpose of the status: when the panel does not answer, the plan
        // cached earlier still decides what is returned.
        co_await std::move(syncing);
        co_return s->planStatus();
      };
    // The flag that asks for toasts is ignored by this default; it reports only through its
    // result.
    if (!services_->panelSync)
      services_->panelSync = [weak](bool) -> QCoro::Task<bool> {
        auto s = weak.lock();
        if (!s) co_return false;
        auto syncing = standInSync(s);
        const bool ok = co_await std::move(syncing);
        co_return ok;
      };
  }
  emit servicesChanged();
}

// Signals only a change, so raising the flag twice without lowering it counts once. The account
// page lowers it when it takes the event, which makes the next raise audible again.
void PanelHomeHub::setDataRefreshed(bool on) {
  if (on == dataRefreshed_) return;
  dataRefreshed_ = on;
  emit dataRefreshedChanged();
}

// ---- Store entry ----

QString PanelStoreEntry::routeOf(PanelHomeServices& s) {
  // Without a preference store the in-app store is the route. A config that cannot be read gives
  // an empty route, on which both openStore methods do nothing.
  if (!s.prefs) return QStringLiteral("inApp");
  auto config = readCachedAppConfig(*s.prefs);
  if (!config) return {};
  return isSspanel(*config) ? QStringLiteral("homepage") : QStringLiteral("inApp");
}

// Asks the panel for a signed-in shop link and opens it in the browser. Services and flag come by
// value, so the coroutine needs no page to finish; toast must guard its own target. The call and
// openBrowser hooks must be set, which install sees to.
QCoro::Task<void> PanelStoreEntry::openHomepage(std::shared_ptr<PanelHomeServices> s, std::shared_ptr<bool> mounted,
                                                std::function<void(QString, QString)> toast) {
  auto& l = l10n::appL10n();
  std::string token;
  // Without a cached token the request still goes out with an empty one, and the panel's answer
  // decides what the user sees.
  if (auto plan = cachedPlan(*s); plan && plan->token) token = *plan->token;
  PanelCall call{.action = "homepage",
                 .params = json::object{{"token", token}, {"redirect", "shop"}, {"safeVersion", kSafeVersion}},
                 .everyStatus = true};
  auto asking = s->call(std::move(call));
  auto answer = co_await std::move(asking);
  // A page left during the request gets neither a toast nor a browser window opening behind the
  // user's back.
  if (!*mounted) co_return;
  if (!answer) {
    toast("error", l.panelNetworkError() + QStringLiteral(": ") + qs(answer.error().Message()));
    co_return;
  }
  HomepageLink link = readHomepageLink(*answer);
  if (!link.link) {
    // A link that is not http or https is refused like a missing one.
    toast("error", link.message ? qs(*link.message) : l.panelLoadFailed());
    co_return;
  }
  auto opening = s->openBrowser(*link.link);
  const bool opened = co_await std::move(opening);
  if (!opened) {
    if (*mounted) toast("error", l.panelCannotOpenBrowser());
    co_return;
  }
  // Armed only once the browser has really opened, and even if the page was left in the meantime,
  // since the user is in the store either way.
  if (s->armStoreReturn) s->armStoreReturn();
}

// ---- Connect page ----

PanelConnectModel::PanelConnectModel(QObject* parent) : QObject(parent) {
  // An inactive page holds no services, so it ignores the change and picks up the current ones
  // when it is next activated.
  servicesLink_ = connect(&PanelHomeHub::instance(), &PanelHomeHub::servicesChanged, this, [this] {
    if (active_) rebuild();
  });
}

// Running tasks see the lowered flag and stop before touching the page. A dialog this page opened
// is also given back, as the hub's flag would otherwise stay up and hold off the account page's
// dialogs.
PanelConnectModel::~PanelConnectModel() {
  disconnect(servicesLink_);
  *mounted_ = false;
  if (ownsDialog_) PanelHomeHub::instance().statusDialogOpen = false;
}

void PanelConnectModel::setActive(bool on) {
  if (on == active_) return;
  active_ = on;
  *mounted_ = false;
  // Each activation gets a flag of its own instead of the old one being raised again. A request
  // started in the first visit holds flag A, which was just lowered; after leaving and returning
  // the page uses flag B, so the late answer still finds A false and is dropped.
  mounted_ = std::make_shared<bool>(on);
  emit activeChanged();
  rebuild();
}

void PanelConnectModel::rebuild() {
  // The old subscriptions go first, while held_ still keeps the services they were made on.
  subs_.clear();
  held_ = active_ ? PanelHomeHub::instance().shared() : nullptr;
  if (held_ && held_->container) {
    auto& c = *held_->container;
    // The listeners throw the new values away and only announce a change; the getters read the
    // container afresh. The one generic lambda is wrapped once for each provider because their
    // value types differ.
    auto again = [this](const auto&, const auto&) { emit changed(); };
    subs_.push_back(c.listen(state::runTimeProvider, state::Listener<std::optional<std::int64_t>>(again)));
    subs_.push_back(c.listen(state::coreStatusProvider, state::Listener<f::CoreStatus>(again)));
    subs_.push_back(c.listen(state::groupsProvider, state::Listener<std::vector<f::Group>>(again)));
    subs_.push_back(
        c.listen(state::selectedMapProvider, state::Listener<f::OrderedMap<std::string, std::string>>(again)));
  }
  emit changed();
}

bool PanelConnectModel::started() const { return held_ && held_->container && held_->container->read(state::isStartProvider); }
bool PanelConnectModel::connecting() const {
  return held_ && held_->container && held_->container->read(state::coreStatusProvider) == f::CoreStatus::connecting;
}
QString PanelConnectModel::statusKey() const {
  // Connecting is tested before started, so if both hold the page shows the connection as still
  // being made.
  if (connecting()) return QStringLiteral("connecting");
  if (started()) return QStringLiteral("connected");
  return QStringLiteral("disconnected");
}
QString PanelConnectModel::uptime() const {
  // started() is true only with services and a container, so the read below needs no check of its
  // own.
  if (!started()) return {};
  return qs(panel::formatUptime(held_->container->read(state::runTimeProvider)));
}
QString PanelConnectModel::nodeLabel() const {
  if (!held_ || !held_->container) return qs(kAutoSelectLabel);
  auto& c = *held_->container;
  return qs(panel::nodeLabel(c.read(state::groupsProvider), [&c](const std::string& group) {
    return c.read(state::getSelectedProxyNameProvider(group));
  }));
}

QString PanelConnectModel::formatUptime(const QVariant& millis) {
  // Undefined or null from QML means that there is no run time, which is different from a run time
  // of 0.
  if (!millis.isValid() || millis.isNull()) return qs(panel::formatUptime(std::nullopt));
  return qs(panel::formatUptime(millis.toLongLong()));
}

// Collects the state, lets connectTapAction choose, and carries out the choice. The work is
// detached, so the call returns to QML without waiting for the core.
void PanelConnectModel::tap() {
  if (!held_ || !held_->container) return;
  auto& hub = PanelHomeHub::instance();
  auto s = held_;
  const bool notInit = !s->container->read(state::initProvider);
  // While connecting or running, the plan is not consulted and active is passed in its place; only
  // a tap that could start something depends on the subscription.
  const auto status = connecting() || started() ? f::SubscriptionStatus::active : s->planStatus();
  switch (connectTapAction(connecting(), started(), active_, status, hub.statusDialogOpen)) {
    case ConnectTap::ignore: return;
    case ConnectTap::stop:
      if (s->updateStatus) core::detach(s->updateStatus(false, notInit));
      return;
    case ConnectTap::start:
      if (s->updateStatus)
        core::detach([](std::shared_ptr<PanelHomeServices> s, bool notInit) -> QCoro::Task<void> {
          // C++ does not allow co_await inside a catch block, so the failure is noted here and the
          // stop is awaited after the handler.
          bool failed = false;
          try {
            auto starting = s->updateStatus(true, notInit);
            co_await std::move(starting);
          } catch (...) {
            failed = true;
          }
          // Starting failed: the proxy is stopped again, the error was
          // reported where it happened.
          if (failed) {
            auto stopping = s->updateStatus(false, notInit);
            co_await std::move(stopping);
          }
        }(s, notInit));
      return;
    case ConnectTap::showStatus:
      // Both flags are raised before the signal, so whatever runs in answer to it already sees the
      // dialog as open. ownsDialog_ lets the destructor give the shared flag back if the page goes
      // first.
      hub.statusDialogOpen = true;
      ownsDialog_ = true;
      emit statusDialogRequested(statusName(status));
      return;
  }
}

// QML has to call this when the dialog closes; until then the shared flag keeps the account page
// from opening one.
void PanelConnectModel::statusDialogClosed() {
  ownsDialog_ = false;
  PanelHomeHub::instance().statusDialogOpen = false;
}

// Ends with statusRefreshed whether the refresh worked or threw; in the second case the status
// comes from what is already known. The guarded pointer covers a page destroyed during the wait.
void PanelConnectModel::refreshStatus() {
  if (!held_ || !held_->refreshStatusOnly) return;
  QPointer<PanelConnectModel> self(this);
  auto s = held_;
  core::detach([](QPointer<PanelConnectModel> self, std::shared_ptr<PanelHomeServices> s) -> QCoro::Task<void> {
    f::SubscriptionStatus status = f::SubscriptionStatus::noPlan;
    try {
      auto refreshing = s->refreshStatusOnly();
      status = co_await std::move(refreshing);
    } catch (...) {
      status = s->planStatus();
    }
    if (self) emit self->statusRefreshed(statusName(status));
  }(self, s));
}

void PanelConnectModel::showPanelAppName() {
  if (!held_ || !held_->prefs || !active_) return;
  auto config = readCachedAppConfig(*held_->prefs);
  // Checks in turn that the read succeeded, that a config is cached, and that it has a name that
  // is not empty. If any fails, the title stays as it was.
  if (!config || !*config || !(*config)->appName || (*config)->appName->empty()) return;
  title_ = QString::fromStdString(*(*config)->appName);
  emit titleChanged();
}

void PanelConnectModel::fetchPanelAlert() {
  if (!held_ || !active_) return;
  core::detach(alertTask());
}

// Asks for the alert only if the stored dismissal and last showing allow it, then hands it to QML.
// Failures end silently, because nobody asked for this request. held_ must be set, which
// fetchPanelAlert checks.
QCoro::Task<void> PanelConnectModel::alertTask() {
  auto s = held_;
  auto mounted = mounted_;
  QPointer<PanelConnectModel> self(this);
  if (!s->prefs || !s->call) co_return;
  std::optional<std::string> dismissed;
  std::optional<std::int64_t> lastShown;
  if (auto o = readApiCache(*s->prefs, kAlertDismissKey)) {
    // An entry of another type is treated like a missing one, here and for the time below.
    if (auto it = o->find(kAlertDismissKey); it != o->end() && it->value().is_string())
      dismissed = std::string(it->value().as_string());
  }
  if (auto o = readApiCache(*s->prefs, kAlertLastFetchKey)) {
    if (auto it = o->find(kAlertLastFetchKey); it != o->end() && it->value().is_int64())
      lastShown = it->value().as_int64();
  }
  // The dismissal is a local date in text form and the last showing is in milliseconds, so today
  // is passed in both forms.
  if (!alertMayAsk(dismissed, lastShown, localDateText(s->now()), nowMillis(*s))) co_return;
  krav::Result<json::object> answer = krav::Error::New("not asked");
  try {
    PanelCall call{.action = "alert", .method = "GET"};
    auto asking = s->call(std::move(call));
    answer = co_await std::move(asking);
  } catch (...) {
    co_return;
  }
  if (!answer) co_return;
  auto alert = readPanelAlert(*answer);
  // An answer without an alert leaves before the time is stored, so it does not count as a
  // showing.
  if (!alert) co_return;
  (void)writeApiCache(*s->prefs, kAlertLastFetchKey, json::object{{kAlertLastFetchKey, nowMillis(*s)}});
  // The flag catches a page that was left, even if it has been opened again since.
  if (!*mounted || !self) co_return;
  emit self->noticeReady(QString::fromStdString(alert->content), QString::fromStdString(alert->image),
                         QString::fromStdString(alert->title));
}

// Stores today's date in the same text form that alertTask passes to alertMayAsk, so the two must
// keep using localDateText.
void PanelConnectModel::dismissPanelAlertToday() {
  if (!held_ || !held_->prefs) return;
  (void)writeApiCache(*held_->prefs, kAlertDismissKey,
                      json::object{{kAlertDismissKey, localDateText(held_->now())}});
}

void PanelConnectModel::openStore() {
  if (!held_) return;
  const QString route = PanelStoreEntry::routeOf(*held_);
  if (route == QLatin1String("inApp")) {
    emit inAppStoreRequested();
  } else if (route == QLatin1String("homepage")) {
    QPointer<PanelConnectModel> self(this);
    // The current activation's flag is passed along, so leaving the page cancels the opening while
    // the link is still being fetched.
    core::detach(PanelStoreEntry::openHomepage(held_, mounted_, [self](QString kind, QString text) {
      if (self) emit self->toast(kind, text);
    }));
  }
}

// ---- Account page ----

PanelAccountModel::PanelAccountModel(QObject* parent) : QObject(parent) {
  servicesLink_ = connect(&PanelHomeHub::instance(), &PanelHomeHub::servicesChanged, this, [this] {
    if (active_) rebuild();
  });
  refreshLink_ = connect(&PanelHomeHub::instance(), &PanelHomeHub::dataRefreshedChanged, this, [this] {
    auto& hub = PanelHomeHub::instance();
    // Lowering the flag below signals again and comes back into this handler; that second round
    // stops here because the flag is down.
    if (!active_ || !hub.dataRefreshed()) return;
    // Lowered before the sync starts, so a store visit that ends while the sync runs raises it
    // anew and is not lost.
    hub.setDataRefreshed(false);
    core::detach(sync(false, false, false));
  });
}

PanelAccountModel::~PanelAccountModel() {
  disconnect(servicesLink_);
  disconnect(refreshLink_);
  *mounted_ = false;
  if (ownsDialog_) statusDialogClosed();
}

void PanelAccountModel::setActive(bool on) {
  if (on == active_) return;
  active_ = on;
  *mounted_ = false;
  // A fresh flag for each activation, for the same reason as on the connect page: answers to an
  // earlier visit stay dropped.
  mounted_ = std::make_shared<bool>(on);
  emit activeChanged();
  rebuild();
}

// Only swaps the services. The plan shown before stays until readPlan runs, from firstFrame or
// after a sync.
void PanelAccountModel::rebuild() {
  held_ = active_ ? PanelHomeHub::instance().shared() : nullptr;
  emit changed();
}

void PanelAccountModel::readPlan() {
  if (!held_) return;
  plan_ = cachedPlan(*held_);
  // Loading ends with the first look at the cache, even if it holds no plan; the page then shows
  // the card without one.
  loading_ = false;
  emit changed();
}

QString PanelAccountModel::greeting() const {
  if (!plan_ || !plan_->email || plan_->email->empty()) return QStringLiteral("Hi 👋");
  return QStringLiteral("Hi, ") + QString::fromStdString(*plan_->email) + QStringLiteral(" 👋");
}

// Flattens the card for QML. Missing reset days become an invalid variant, not 0, so that QML can
// tell no reset from a reset due today.
QVariantMap PanelAccountModel::cardMap(const PlanCard& c) {
  return {{"hasPlan", c.hasPlan},
          {"expired", c.expired},
          {"active", c.active},
          {"remaining", c.remaining},
          {"resetDays", c.resetDays ? QVariant(qlonglong(*c.resetDays)) : QVariant()},
          {"planName", qs(c.planName)},
          {"badgeKey", qs(c.badgeKey)},
          {"badgeColour", qs(c.badgeColour)},
          {"expiry", qs(c.expiry)},
          {"usedText", qs(c.usedText)},
          {"totalText", qs(c.totalText)},
          {"usage", qs(c.usage)},
          {"footerKey", qs(c.footerKey)},
          {"footerColour", qs(c.footerColour)},
          {"remainingText", qs(c.remainingText)},
          {"renew", c.renew}};
}

QVariantMap PanelAccountModel::card() const {
  return cardMap(planCardOf(plan_, held_ ? held_->now() : Clock::now()));
}

// Runs the panel sync, reads the plan again and may ask for a dialog. refresh uses showDialog, the
// first sync uses remind, and the sync after a store visit uses neither and stays quiet.
QCoro::Task<void> PanelAccountModel::sync(bool showToasts, bool showDialog, bool remind) {
  auto s = held_;
  auto mounted = mounted_;
  QPointer<PanelAccountModel> self(this);
  if (!s) co_return;
  // Syncs can overlap. One that finds syncing_ already up leaves it alone, so finishing early does
  // not make the page look idle while the other still runs.
  const bool first = !syncing_;
  if (first) {
    syncing_ = true;
    emit changed();
  }
  bool ok = false;
  // An exception or a missing hook leaves ok false, and the steps after it still run on the cached
  // plan.
  try {
    if (s->panelSync) {
      auto syncing = s->panelSync(showToasts);
      ok = co_await std::move(syncing);
    }
  } catch (...) {
  }
  // After the wait this object may be gone, so members are used only past this check.
  if (!*mounted || !self) co_return;
  if (first) syncing_ = false;
  readPlan();
  auto& hub = PanelHomeHub::instance();
  const auto status = s->planStatus();
  // The dialog after a refresh needs a successful sync, the reminder does not. With an expired
  // plan and no network, refresh() opens nothing, while firstSync() still reminds from the cached
  // plan. An open dialog on either page blocks both.
  if (showDialog && ok && !hub.statusDialogOpen && status != f::SubscriptionStatus::active) {
    hub.statusDialogOpen = true;
    ownsDialog_ = true;
    emit statusDialogRequested(statusName(status));
  } else if (remind && !hub.reminderOpen && !hub.statusDialogOpen && status != f::SubscriptionStatus::active) {
    hub.reminderOpen = true;
    hub.statusDialogOpen = true;
    ownsDialog_ = true;
    emit statusDialogRequested(statusName(status));
  }
}

void PanelAccountModel::firstFrame() {
  if (!held_ || !active_) return;
  // The cached plan shows before the panel answered.
  readPlan();
  // While another page is in front, the first sync and its reminder wait until the account page is
  // shown. Without a container there is nothing to listen to and the sync starts at once.
  if (held_->container && held_->container->read(state::currentPageLabelProvider) != f::PageLabel::account) {
    // A repeated call while waiting keeps the one subscription, so the sync is not started twice.
    if (shownSub_) return;
    QPointer<PanelAccountModel> self(this);
    shownSub_ = held_->container->listen(
        state::currentPageLabelProvider, state::Listener<f::PageLabel>([self](const auto&, f::PageLabel now) {
          if (now != f::PageLabel::account || !self) return;
          // After the change's notification: the subscription goes then.
          QMetaObject::invokeMethod(
              self.data(),
              [self] {
                // Several switches to the account page can queue this more than once before it
                // runs. The first run drops the subscription and syncs; the others find it gone
                // and stop.
                if (!self || !self->shownSub_) return;
                self->shownSub_.reset();
                self->firstSync();
              },
              Qt::QueuedConnection);
        }));
    return;
  }
  firstSync();
}

void PanelAccountModel::firstSync() {
  if (!held_ || !active_) return;
  core::detach(sync(false, false, true));
}

void PanelAccountModel::refresh() {
  if (!held_ || !active_) return;
  core::detach(sync(true, true, false));
}

// Serves the status dialog's refresh: it neither raises syncing_ nor opens a dialog, and answers
// with statusRefreshed even if the sync threw.
void PanelAccountModel::refreshStatus() {
  if (!held_) return;
  QPointer<PanelAccountModel> self(this);
  auto s = held_;
  core::detach([](QPointer<PanelAccountModel> self, std::shared_ptr<PanelHomeServices> s) -> QCoro::Task<void> {
    try {
      if (s->panelSync) {
        auto syncing = s->panelSync(false);
        co_await std::move(syncing);
      }
    } catch (...) {
    }
    if (!self) co_return;
    self->readPlan();
    emit self->statusRefreshed(statusName(s->planStatus()));
  }(self, s));
}

// Lowers the reminder flag together with the dialog's, since a reminder raises both.
void PanelAccountModel::statusDialogClosed() {
  ownsDialog_ = false;
  auto& hub = PanelHomeHub::instance();
  hub.statusDialogOpen = false;
  hub.reminderOpen = false;
}

void PanelAccountModel::openStore() {
  if (!held_) return;
  const QString route = PanelStoreEntry::routeOf(*held_);
  if (route == QLatin1String("inApp")) {
    emit inAppStoreRequested();
  } else if (route == QLatin1String("homepage")) {
    QPointer<PanelAccountModel> self(this);
    core::detach([](std::shared_ptr<PanelHomeServices> s, std::shared_ptr<bool> mounted,
                    QPointer<PanelAccountModel> self) -> QCoro::Task<void> {
      std::function<void(QString, QString)> toast = [self](QString kind, QString text) {
        if (self) emit self->toast(kind, text);
      };
      auto opening = PanelStoreEntry::openHomepage(s, mounted, std::move(toast));
      co_await std::move(opening);
      // Runs when openHomepage has ended, however it went, and starts a quiet sync if the account
      // page is active. It does not wait for the user to come back from the browser.
      PanelHomeHub::instance().setDataRefreshed(true);
    }(held_, mounted_, self));
  }
}

void PanelAccountModel::storeClosed() { PanelHomeHub::instance().setDataRefreshed(true); }

void PanelAccountModel::signOut() {
  if (!held_ || !held_->signOut) return;
  // The task holds the services and not the page, so signing out runs to its end even if the page
  // is torn down by it. A failure is only logged.
  core::detach([](std::shared_ptr<PanelHomeServices> s) -> QCoro::Task<void> {
    auto signingOut = s->signOut();
    auto done = co_await std::move(signingOut);
    if (!done) f::AppLogger::instance().warn("[Login] sign-out failed: " + done.error().Message());
  }(held_));
}

// ---- Announcements ----

AnnouncementsModel::AnnouncementsModel(QObject* parent) : QAbstractListModel(parent) {}

AnnouncementsModel::~AnnouncementsModel() { *mounted_ = false; }

QVariant AnnouncementsModel::data(const QModelIndex& index, int role) const {
  // Views may ask for rows that are gone after a reset, so the row is checked against the current
  // list.
  if (!index.isValid() || index.row() < 0 || index.row() >= int(items_.size())) return {};
  const Announcement& a = items_[std::size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case TitleRole: return QString::fromStdString(a.title);
    case KeyRole: return QString::fromStdString(a.key);
    case ContentRole: return QString::fromStdString(a.content);
    case DateRole: return QString::fromStdString(a.date);
    case EntranceRole: return entranceMillis(index.row());
    default: return {};
  }
}

QHash<int, QByteArray> AnnouncementsModel::roleNames() const {
  return {{KeyRole, "key"}, {TitleRole, "title"}, {ContentRole, "content"}, {DateRole, "date"},
          {EntranceRole, "entranceMs"}};
}

void AnnouncementsModel::setActive(bool on) {
  if (on == active_) return;
  active_ = on;
  *mounted_ = false;
  mounted_ = std::make_shared<bool>(on);
  emit activeChanged();
  // Every activation loads anew; rows from the last visit stay visible until the answer replaces
  // them.
  if (on) fetchNotices();
}

void AnnouncementsModel::setLoading(bool on) {
  if (on == loading_) return;
  loading_ = on;
  emit loadingChanged();
}

void AnnouncementsModel::fetchNotices() {
  if (!active_) return;
  core::detach(load());
}

// Every failure is gathered into one text and logged once at the end; the user sees only the list
// unchanged. The services are taken from the hub at the start and kept for the whole load.
QCoro::Task<void> AnnouncementsModel::load() {
  auto s = PanelHomeHub::instance().shared();
  auto mounted = mounted_;
  QPointer<AnnouncementsModel> self(this);
  setLoading(true);
  std::string error;
  if (!s || !s->call) {
    error = "the panel is not ready";
  } else {
    krav::Result<json::object> answer = krav::Error::New("not asked");
    try {
      PanelCall call{.action = "notice"};
      auto asking = s->call(std::move(call));
      answer = co_await std::move(asking);
    } catch (const std::exception& e) {
      answer = krav::Error::New(e.what());
    }
    if (!answer) {
      error = answer.error().Message();
    } else if (auto read = readAnnouncements(*answer); !read) {
      // Three outcomes are told apart: a failed read is logged, a read without a list keeps the
      // present rows, and a list, even an empty one, replaces them.
      error = read.error().Message();
    } else if (*read && *mounted && self) {
      self->beginResetModel();
      self->items_ = std::move(**read);
      self->endResetModel();
      emit self->countChanged();
    }
  }
  if (!error.empty()) {
    std::string line = "Fetch announcements error: " + error;
    if (s && s->appLog) s->appLog(line);
    else f::appLog(line);
  }
  // A load from an earlier visit leaves the loading state alone, because the new activation has
  // started its own load, which will end it.
  if (*mounted && self) self->setLoading(false);
}

// ---- Image ----

void PanelCachedImage::setUrl(const QString& url) {
  if (url == url_) return;
  url_ = url;
  source_ = QUrl();
  failed_ = false;
  emit urlChanged();
  // An empty address means no picture and is not a failure; text that is not a web link fails at
  // once without a request.
  if (url.isEmpty() || !isWebLink(url.toStdString())) {
    failed_ = !url.isEmpty();
    emit stateChanged();
    return;
  }
  // Announced before loading starts, so the previous picture disappears instead of standing under
  // the new address.
  emit stateChanged();
  QPointer<PanelCachedImage> self(this);
  const QString asked = url;
  widgets::ImageFileCache::app().loadCachedImage(
      url, this,
      [self, asked](QString path) {
        // If the address went from A to B while A was loading, A's file arrives with asked = A and
        // url_ = B and is dropped.
        if (!self || self->url_ != asked) return;
        self->source_ = QUrl::fromLocalFile(path);
        self->failed_ = false;
        emit self->stateChanged();
      },
      [self, asked](QString) {
        // An error that arrives after a file was shown for the same address does not take the
        // picture away.
        if (!self || self->url_ != asked || !self->source_.isEmpty()) return;
        self->failed_ = true;
        emit self->stateChanged();
      });
}

}  // namespace tarvix::panel
