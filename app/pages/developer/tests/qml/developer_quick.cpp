// The runner of the developer page's Qt Quick Test cases: a container and
// scripted tools (Tarvix.Testing/DeveloperProbe counts what ran).
#include "testing/quick_tests.hpp"
#include "l10n/l10n_delegate.hpp"
#include "pages/developer/developer_qml.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"
#include "widgets/global_state.hpp"

#include <QtQml/QQmlEngine>
#include <QtQuickTest/quicktest.h>

namespace tarvix_quick_developer {

class DeveloperProbe : public QObject {
  Q_OBJECT
  Q_PROPERTY(int crashes MEMBER crashes)
  Q_PROPERTY(int prunes MEMBER prunes)
 public:
  explicit DeveloperProbe(tarvix::state::Container& c) : c_(c) {
    auto& hub = tarvix::pages::developer::DeveloperHub::instance();
    hub.container = &c;
    // The tools capture this, so the probe has to live as long as the hub may call them.
    hub.crashCore = [this]() -> QCoro::Task<krav::Result<bool>> {
      ++crashes;
      co_return true;
    };
    hub.pruneCache = [this]() -> QCoro::Task<krav::Status> {
      ++prunes;
      co_return krav::Status{};
    };
  }
  // The counters have no change signal: a test case reads them after running a tool instead of
  // waiting on a binding.
  int crashes = 0;
  int prunes = 0;
  Q_INVOKABLE int logCount() const { return int(c_.read(tarvix::state::logsProvider).list().size()); }

 private:
  tarvix::state::Container& c_;
};

class DeveloperTestSetup : public QObject {
  Q_OBJECT

 public slots:
  // Qt Quick Test calls this before it loads the test's QML, so the import path and the singleton
  // are in place when the imports are resolved.
  void qmlEngineAvailable(QQmlEngine* engine) {
    // Statics outlive this call and are shared by later ones. The scheduler is made before the
    // container that takes it, and so is destroyed after it; the probe's reference to the
    // container relies on this lifetime too.
    static auto scheduler = tarvix::state::makeQtScheduler();
    static tarvix::state::Container container(
        {tarvix::state::logsProvider.overrideWithValue(tarvix::foundation::BoundedList<tarvix::foundation::Log>(1000))},
        scheduler);
    tarvix::widgets::GlobalState::instance(scheduler.get());
    static auto english = tarvix::l10n::load(tarvix::l10n::Locale{"en", std::nullopt, std::nullopt});
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    qmlRegisterSingletonInstance("Tarvix.Testing", 1, 0, "DeveloperProbe", new DeveloperProbe(container));
  }
};

}  // namespace tarvix_quick_developer

TARVIX_QUICK_TEST_SETUP(pages_developer, tarvix_quick_developer::DeveloperTestSetup)

#include "developer_quick.moc"
