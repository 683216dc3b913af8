// The runner of the node list's Qt Quick Test cases: the modules from their
// static plugins and a Fixture standing in for the core (groups, delay
// answers, what a tap stores and sends) on the test clock.
#include "testing/quick_tests.hpp"
#include "core/coro.hpp"
#include "l10n/l10n_delegate.hpp"
#include "pages/nodes/nodes_model.hpp"
#include "state/group_providers.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"
#include "widgets/global_state.hpp"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuickTest/quicktest.h>

namespace tarvix_quick_pages_nodes {

namespace f = tarvix::foundation;
namespace nd = tarvix::pages::nodes;
namespace st = tarvix::state;

// Gives the QML cases a handle on the state behind the page: they set groups, connect the core and
// move the clock through it, then read back what was sent and the mode.
class Fixture : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList sent READ sent NOTIFY changed)
 public:
  // The container wants a shared pointer, but the scheduler belongs to the caller, so the pointer
  // gets a deleter that does nothing. The scheduler must therefore outlive this object.
  explicit Fixture(st::ManualScheduler& s)
      : s_(s), container_({st::profilesProvider.overrideWithValue({})}, std::shared_ptr<st::Scheduler>(&s, [](auto*) {})) {
    f::Profile profile;
    profile.id = 1;
    container_.notifier(st::profilesProvider).setState({profile});
    container_.notifier(st::currentProfileIdProvider).setState(std::int64_t{1});
    auto svc = std::make_shared<nd::NodeListServices>();
    svc->container = &container_;
    svc->scheduler = &s_;
    svc->delays.readGroups = [this] { return container_.read(st::groupsProvider); };
    svc->delays.readCurrentProfile = [this] { return container_.read(st::currentProfileProvider); };
    svc->delays.readRealTestUrl = [this](const std::optional<std::string>& u) {
      return container_.read(st::realTestUrlProvider(u));
    };
    svc->delays.setDelayData = [this](const f::Delay& d) { container_.notifier(st::delayDataSourceProvider).setDelay(d); };
    // Answers 88 at once for any proxy, so a case can expect that one number on the rows.
    svc->delays.testDelay = [](std::string proxy, std::string url) -> QCoro::Task<krav::Result<f::Delay>> {
      co_return f::Delay{.name = proxy, .url = url, .value = 88};
    };
    svc->delays.incrementSortNum = [] {};
    // Writes the choice back into the only profile, so a tap shows up through the providers as it
    // would with real storage. The profile made current above must exist, as it is dereferenced
    // here.
    svc->updateCurrentSelectedMap = [this](const std::string& g, const std::string& p) {
      auto profile = *container_.read(st::currentProfileProvider);
      profile.selectedMap.set(g, p);
      container_.notifier(st::profilesProvider).setState({profile});
    };
    // Only sends are listed, in the form "Proxy=hk"; a group that is merely stored does not appear
    // in this list.
    svc->scheduleChangeProxy = [this](const std::string& g, const std::string& p) {
      sent_ << QString::fromStdString(g + "=" + p);
      emit changed();
    };
    svc->updateCurrentGroupName = [](const std::string&) {};
    svc->incrementCheckIpNum = [] {};
    nd::NodeListHub::instance().install(svc);
  }
  // The installed services point into this object, so they are taken out of the hub before its
  // members are destroyed.
  ~Fixture() override { nd::NodeListHub::instance().uninstall(); }

  QStringList sent() const { return sent_; }
  // groups: [{name, members: [...]}]
  Q_INVOKABLE void setGroups(const QVariantList& groups) {
    std::vector<f::Group> out;
    for (const auto& v : groups) {
      const auto m = v.toMap();
      f::Group g;
      g.name = m.value("name").toString().toStdString();
      for (const auto& p : m.value("members").toStringList())
        g.all.push_back(f::Proxy{.name = p.toStdString(), .type = "Shadowsocks", .now = std::nullopt});
      out.push_back(std::move(g));
    }
    container_.notifier(st::groupsProvider).setState(out);
  }
  Q_INVOKABLE void connectCore() { container_.notifier(st::coreStatusProvider).setState(f::CoreStatus::connected); }
  Q_INVOKABLE void advance(int ms) { s_.advance(std::chrono::milliseconds(ms)); }
  Q_INVOKABLE QString mode() {
    return QString::fromUtf8(f::enumName(container_.read(st::patchVortaConfigProvider).mode).data());
  }
  // Returns to rule mode, a disconnected core and an empty sent list between cases. Groups and
  // stored choices are kept, so a case that depends on them has to set them itself.
  Q_INVOKABLE void clear() {
    sent_.clear();
    container_.notifier(st::patchVortaConfigProvider).updateState([](f::VortaConfig v) {
      v.mode = f::Mode::rule;
      return std::optional<f::VortaConfig>(v);
    });
    container_.notifier(st::coreStatusProvider).setState(f::CoreStatus::disconnected);
    emit changed();
  }

 signals:
  void changed();

 private:
  st::ManualScheduler& s_;
  st::Container container_;
  QStringList sent_;
};

class Setup : public QObject {
  Q_OBJECT
 public slots:
  // Qt Quick Test calls this slot by name when it has an engine ready, which can happen more than
  // once in a run. The statics make later engines share one clock and one fixture.
  void qmlEngineAvailable(QQmlEngine* engine) {
    static st::ManualScheduler scheduler;
    tarvix::widgets::GlobalState::instance(&scheduler);
    static auto english = tarvix::l10n::load(tarvix::l10n::Locale{"en", std::nullopt, std::nullopt});
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Made after the scheduler it refers to; statics are destroyed in reverse order, so the
    // fixture goes first.
    static Fixture fixture(scheduler);
    // The context does not take ownership, which suits an object with static lifetime.
    engine->rootContext()->setContextProperty(QStringLiteral("fixture"), &fixture);
  }
};

}  // namespace tarvix_quick_pages_nodes

TARVIX_QUICK_TEST_SETUP(pages_nodes, tarvix_quick_pages_nodes::Setup)

#include "nodes_quick.moc"
