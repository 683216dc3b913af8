// The runner of the dashboard's Qt Quick Test cases: the page's module and
// the widgets' from their static plugins, and Tarvix.Testing/Dashboard:
// the page's services over a container of its own on a manual clock, with
// the calls the page made recorded.
#include "testing/quick_tests.hpp"
#include "foundation/enums.hpp"
#include "pages/dashboard/dashboard_qml.hpp"
#include "state/layout.hpp"
#include "l10n/l10n_delegate.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"
#include "widgets/global_state.hpp"

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtQml/QQmlEngine>
#include <QtQml/qqml.h>
#include <QtQuickTest/quicktest.h>

namespace tarvix_quick_pages_dashboard {

namespace f = tarvix::foundation;
namespace st = tarvix::state;

// One instance serves all the QML cases, so state carries over from one to the next unless a case
// calls reset. The clock moves when a case calls advance.
class DashboardTesting : public QObject {
  Q_OBJECT
 public:
  std::shared_ptr<st::ManualScheduler> scheduler = std::make_shared<st::ManualScheduler>();
  st::Container container{{}, scheduler};
  int restarts = 0;
  QStringList statusCalls;

  DashboardTesting() {
    // The services keep pointers to the container and the scheduler, and two callbacks capture
    // this, so the object has to outlive every page that uses them. The setup below makes it
    // static for that reason.
    tarvix::pages::dashboard::setDashboardServicesForTesting(tarvix::pages::dashboard::DashboardServices{
        .container = &container,
        .scheduler = scheduler.get(),
        .platform = f::SupportPlatform::Windows,
        .restartCore = [this] { ++restarts; },
        .updateStatus = [this](bool start, bool) { statusCalls << (start ? "start" : "stop"); },
        .forceGc = [] {},
        .coreMemory = [](std::function<void(std::optional<std::string>)> done) { done(std::string("0")); },
        .setCurrentGroup = [](const std::string&) {},
        .appMemory = [] { return std::int64_t{3 * 1024 * 1024}; }});
  }

  // Puts back the recorded calls, the board order, the core status and the view size. Profiles,
  // traffic samples, the mode and the clock keep what earlier cases left, so a case that depends
  // on them has to set them itself.
  Q_INVOKABLE void reset() {
    restarts = 0;
    statusCalls.clear();
    setStored(QStringList());
    container.notifier(st::coreStatusProvider).setState(f::CoreStatus::disconnected);
    container.notifier(st::viewSizeProvider).setState(f::Size{.width = 500, .height = 700});
  }
  // The stored order; empty gives the default board.
  Q_INVOKABLE void setStored(const QStringList& kinds) {
    std::vector<f::DashboardWidget> list;
    // Unknown names are skipped. The default board depends on the argument being empty, not the
    // result, so a list of nothing but unknown names stores an empty board.
    for (const auto& k : kinds)
      if (auto w = f::enumFromName<f::DashboardWidget>(k.toStdString())) list.push_back(*w);
    if (kinds.isEmpty()) list = f::defaultDashboardWidgets();
    container.notifier(st::appSettingProvider).updateState([&](f::AppSettingProps p) {
      p.dashboardWidgets = list;
      return p;
    });
  }
  Q_INVOKABLE QStringList stored() {
    QStringList out;
    for (auto w : container.read(st::appSettingProvider).dashboardWidgets)
      out << QString::fromUtf8(f::enumName(w).data());
    return out;
  }
  // An unknown name leaves the status as it was.
  Q_INVOKABLE void setCoreStatus(const QString& name) {
    if (auto s = f::enumFromName<f::CoreStatus>(name.toStdString()))
      container.notifier(st::coreStatusProvider).setState(*s);
  }
  Q_INVOKABLE void pushTraffic(double up, double down) {
    container.notifier(st::trafficsProvider).appendBounded(f::Traffic{.up = up, .down = down});
  }
  Q_INVOKABLE QString mode() { return QString::fromUtf8(f::enumName(container.read(st::patchVortaConfigProvider).mode).data()); }
  Q_INVOKABLE void addProfile() { container.notifier(st::profilesProvider).setState({f::Profile{}}); }
  // Runs what falls due within the given time, such as the start button's delayed update; a case
  // that presses the button must advance before it reads updateCalls.
  Q_INVOKABLE void advance(int ms) { scheduler->advance(std::chrono::milliseconds(ms)); }
  Q_INVOKABLE int restartCount() const { return restarts; }
  Q_INVOKABLE QStringList updateCalls() const { return statusCalls; }
};

class DashboardTestSetup : public QObject {
  Q_OBJECT

 public slots:
  // Qt Quick Test calls this for each QML test file with a new engine. The statics are therefore
  // built on the first call and shared afterwards, while the import path belongs to the engine and
  // is added every time.
  void qmlEngineAvailable(QQmlEngine* engine) {
    // Made before GlobalState is first asked for, so that it starts on a manual clock; static
    // because its address is handed over.
    static st::ManualScheduler globalClock;
    tarvix::widgets::GlobalState::instance(&globalClock);
    static DashboardTesting testing;
    // The engine does not take ownership of a registered instance, so the object must live as long
    // as the engines do.
    qmlRegisterSingletonInstance("Tarvix.Testing", 1, 0, "Dashboard", &testing);
    // The English table, as a first start in English has it.
    static auto english = tarvix::l10n::load(tarvix::l10n::Locale{"en", std::nullopt, std::nullopt});
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
};

}  // namespace tarvix_quick_pages_dashboard

// The classes with Q_OBJECT are declared in a source file rather than a header, so their moc
// output has to be included after them.
TARVIX_QUICK_TEST_SETUP(pages_dashboard, tarvix_quick_pages_dashboard::DashboardTestSetup)

#include "dashboard_quick.moc"
