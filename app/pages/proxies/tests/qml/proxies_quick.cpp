// The runner of the proxies page's Qt Quick Test cases: the modules from
// their static plugins, and a Fixture standing in for the core (the groups,
// the delay answers, what a tap stores and sends) on the test clock.
#include "testing/quick_tests.hpp"
#include "core/coro.hpp"
#include "l10n/l10n_delegate.hpp"
#include "pages/proxies/proxies_model.hpp"
#include "state/group_providers.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"
#include "widgets/global_state.hpp"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include <map>

namespace tarvix_quick_pages_proxies {

namespace f = tarvix::foundation;
namespace px = tarvix::pages::proxies;
namespace st = tarvix::state;

// The page's service callbacks read and write this object's container_, so a tap in a test changes
// the same state the page reads back. Delay tests are the exception: each waits in pending_ until
// the test case calls answerAll. QML sees the results through asks, sent and told, which share the
// one changed signal.
class Fixture : public QObject {
  Q_OBJECT
  Q_PROPERTY(int asks READ asks NOTIFY changed)
  Q_PROPERTY(QStringList sent READ sent NOTIFY changed)
  Q_PROPERTY(QStringList told READ told NOTIFY changed)
 public:
  // Fills a ProxiesPageServices with lambdas over this object and installs it in the page's hub.
  explicit Fixture(st::ManualScheduler& s) : s_(s), container_({st::profilesProvider.overrideWithValue({})}, shared(s)) {
    auto svc = std::make_shared<px::ProxiesPageServices>();
    svc->container = &container_;
    svc->scheduler = &s_;
    svc->delays.readGroups = [this] { return container_.read(st::groupsProvider); };
    svc->delays.readCurrentProfile = [this] { return container_.read(st::currentProfileProvider); };
    svc->delays.readRealTestUrl = [this](const std::optional<std::string>& u) {
      return container_.read(st::realTestUrlProvider(u));
    };
    svc->delays.setDelayData = [this](const f::Delay& d) { container_.notifier(st::delayDataSourceProvider).setDelay(d); };
    // Counts the ask, parks a Completion under the proxy's name and suspends until answerAll
    // completes it with a value. The arguments are taken by value because proxy and url are used
    // again after the wait, when the caller's strings may be gone.
    svc->delays.testDelay = [this](std::string proxy, std::string url) -> QCoro::Task<krav::Result<f::Delay>> {
      ++asks_;
      emit changed();
      tarvix::core::Completion<std::int64_t> c;
      pending_[proxy] = c;
      const std::int64_t v = co_await c;
      co_return f::Delay{.name = proxy, .url = url, .value = v};
    };
    svc->delays.incrementSortNum = [] {};
    svc->select.readStoredChoice = [this](const std::string& g) { return container_.read(st::getProxyNameProvider(g)); };
    // Profiles are edited by copy: take the current one, change the copy, and write it back
    // through putProfile, so that the change goes through the notifier. With no current profile
    // nothing is stored. The group name and unfold set callbacks below work the same way.
    svc->select.updateCurrentSelectedMap = [this](const std::string& g, const std::string& p) {
      auto current = container_.read(st::currentProfileProvider);
      if (!current) return;
      auto profile = *current;
      profile.selectedMap.set(g, p);
      putProfile(profile);
    };
    // Records the request instead of sending it: group "Select" and proxy "node-1" give the entry
    // "Select=node-1".
    svc->select.scheduleChangeProxy = [this](const std::string& g, const std::string& p) {
      sent_ << QString::fromStdString(g + "=" + p);
      emit changed();
    };
    svc->select.notifyMessage = [this](const std::string& m) {
      told_ << QString::fromStdString(m);
      emit changed();
    };
    svc->select.notSelectedTip = "The current proxy group cannot be selected.";
    svc->updateCurrentGroupName = [this](const std::string& n) {
      auto current = container_.read(st::currentProfileProvider);
      if (!current) return;
      auto profile = *current;
      profile.currentGroupName = n;
      putProfile(profile);
    };
    svc->updateCurrentUnfoldSet = [this](const f::OrderedSet<std::string>& set) {
      auto current = container_.read(st::currentProfileProvider);
      if (!current) return;
      auto profile = *current;
      profile.unfoldSet = set;
      putProfile(profile);
    };
    // Installed once the callbacks are in place. The services hold plain pointers to container_
    // and s_ and lambdas over this, so the fixture must outlive their use; the setup class makes
    // it static for that.
    px::ProxiesPageHub::instance().install(svc);
    // The app keeps these watched; here nothing else would.
    keep_.push_back(container_.listen(st::currentProfileIdProvider,
                                      st::Listener<std::optional<std::int64_t>>([](const auto&, const auto&) {})));
    keep_.push_back(container_.listen(st::currentProfileProvider,
                                      st::Listener<std::optional<f::Profile>>([](const auto&, const auto&) {})));
  }
  int asks() const { return asks_; }
  QStringList sent() const { return sent_; }
  QStringList told() const { return told_; }

  // Two profiles; groups "Select" (n nodes), "Auto" (URLTest, 3) and
  // "Spread" (LoadBalance, 1).
  Q_INVOKABLE void setUp(int nodes, bool providers) {
    f::Profile a, b;
    a.id = 1;
    b.id = 2;
    // The list goes in before the id, so id 1 already names a listed profile when the current id
    // changes.
    container_.notifier(st::profilesProvider).setState({a, b});
    container_.notifier(st::currentProfileIdProvider).setState(std::int64_t{1});
    f::Group sel, aut;
    sel.name = "Select";
    aut.name = "Auto";
    aut.type = f::GroupType::URLTest;
    // Names count from zero: nodes = 2 gives "node-0" and "node-1", and 0 leaves the group empty.
    for (int i = 0; i < nodes; ++i) sel.all.push_back(node("node-" + std::to_string(i)));
    for (int i = 0; i < 3; ++i) aut.all.push_back(node("auto-" + std::to_string(i)));
    f::Group spread;
    spread.name = "Spread";
    spread.type = f::GroupType::LoadBalance;
    spread.all.push_back(node("lb-0"));
    container_.notifier(st::groupsProvider).setState({sel, aut, spread});
    // One default-built provider is enough to make the list non-empty.
    container_.notifier(st::providersProvider).setState(providers ? std::vector<f::ExternalProvider>{f::ExternalProvider{}}
                                                                  : std::vector<f::ExternalProvider>{});
    // Puts the style back to its defaults, so a case does not inherit what an earlier one changed.
    container_.notifier(st::proxiesStyleSettingProvider).setState(f::ProxiesStyleProps{});
    // The records are cleared after the state writes above, so whatever those set off at once is
    // not counted for the new case.
    sent_.clear();
    told_.clear();
    asks_ = 0;
    emit changed();
  }
  Q_INVOKABLE void switchProfile(int id) {
    auto profiles = container_.read(st::profilesProvider);
    container_.notifier(st::currentProfileIdProvider).setState(std::int64_t{id});
  }
  Q_INVOKABLE void answerAll(int value) {
    // Completing an answer can resume a coroutine that asks again and so inserts into pending_.
    // Looping over a moved-out map keeps the iteration valid and leaves such new asks for the next
    // call. The clear() is needed because a moved-from map has no guaranteed content.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [name, c] : pending) c.complete(value);
  }
  Q_INVOKABLE void advance(int ms) { s_.advance(std::chrono::milliseconds(ms)); }

 signals:
  void changed();

 private:
  // Replaces the entry with the same id and stores the whole list again; if no id matches, the
  // list goes back with its content unchanged.
  void putProfile(const f::Profile& p) {
    auto list = container_.read(st::profilesProvider);
    for (auto& e : list)
      if (e.id == p.id) e = p;
    container_.notifier(st::profilesProvider).setState(list);
  }
  static f::Proxy node(std::string name) { return f::Proxy{.name = std::move(name), .type = "Shadowsocks", .now = std::nullopt}; }
  // The container wants a shared_ptr, but the scheduler belongs to the caller. The empty deleter
  // keeps the last reference from deleting an object that was not made with new.
  static std::shared_ptr<st::Scheduler> shared(st::ManualScheduler& s) {
    return std::shared_ptr<st::Scheduler>(&s, [](auto*) {});
  }
  st::ManualScheduler& s_;
  st::Container container_;
  std::map<std::string, tarvix::core::Completion<std::int64_t>> pending_;
  // Declared after container_, so the subscriptions are destroyed first, while the container they
  // belong to still exists.
  std::vector<st::ProviderSubscription> keep_;
  QStringList sent_, told_;
  int asks_ = 0;
};

class ProxiesTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    // The scheduler is static and built before the fixture, which holds a reference to it; statics
    // are destroyed in reverse order, so it also goes last. GlobalState gets the same scheduler,
    // so that it shares the clock that advance() moves.
    static st::ManualScheduler scheduler;
    tarvix::widgets::GlobalState::instance(&scheduler);
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    tarvix::l10n::load({"en", std::nullopt, std::nullopt});
    static Fixture fixture(scheduler);
    // The context does not take ownership of the object, which the static above keeps alive.
    engine->rootContext()->setContextProperty(QStringLiteral("Fixture"), &fixture);
  }
};

}  // namespace tarvix_quick_pages_proxies

TARVIX_QUICK_TEST_SETUP(pages_proxies, tarvix_quick_pages_proxies::ProxiesTestSetup)

#include "proxies_quick.moc"
