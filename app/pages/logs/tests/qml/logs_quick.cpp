// The runner of the logs page's Qt Quick Test cases: a container on the Qt
// scheduler behind the page, and Tarvix.Testing/LogsProbe to add entries.
#include "testing/quick_tests.hpp"
#include "pages/logs/logs_qml.hpp"
#include "state/runtime.hpp"
#include "widgets/global_state.hpp"

#include <QtQml/QQmlEngine>
#include <QtQuickTest/quicktest.h>

namespace tarvix_quick_pages_logs {

class LogsProbe : public QObject {
  Q_OBJECT
  Q_PROPERTY(int exports MEMBER exports NOTIFY exported)
 public:
  // QML reads this member directly through the property, so code that changes it must emit
  // exported itself or bindings keep the old number.
  int exports = 0;
  explicit LogsProbe(tarvix::state::Container& c) : c_(c) {}
  // A level other than "error", "debug" or "warning" becomes info, so a misspelt level in a test
  // case does not fail here.
  Q_INVOKABLE void append(const QString& level, const QString& payload, const QString& time) {
    tarvix::foundation::Log l;
    l.logLevel = level == "error" ? tarvix::foundation::LogLevel::error
                 : level == "debug" ? tarvix::foundation::LogLevel::debug
                 : level == "warning" ? tarvix::foundation::LogLevel::warning
                                      : tarvix::foundation::LogLevel::info;
    l.payload = payload.toStdString();
    l.dateTime = time.toStdString();
    c_.notifier(tarvix::state::logsProvider).appendBounded(l);
  }
  Q_INVOKABLE void clear() {
    // Puts a new empty list with a bound of 500 in place of the old one.
    c_.notifier(tarvix::state::logsProvider).setState(tarvix::foundation::BoundedList<tarvix::foundation::Log>(500));
  }

 signals:
  void exported();

 private:
  tarvix::state::Container& c_;
};

class LogsTestSetup : public QObject {
  Q_OBJECT

 public slots:
  // Qt Quick Test finds this slot by its name and calls it once the engine exists. The scheduler
  // and container are static because the hub keeps a pointer to the container after the call
  // returns; the scheduler is made first, as the container needs it.
  void qmlEngineAvailable(QQmlEngine* engine) {
    static auto scheduler = tarvix::state::makeQtScheduler();
    static tarvix::state::Container container({}, scheduler);
    tarvix::widgets::GlobalState::instance(scheduler.get());
    tarvix::pages::logs::LogsPageHub::instance().container = &container;
    auto* probe = new LogsProbe(container);
    // Stands in for the real export: a page no longer mounted is not counted, and the count rises
    // before the signal so a handler reads the new value.
    tarvix::pages::logs::LogsPageHub::instance().exportLogs = [probe](std::function<bool()> mounted) {
      if (!mounted()) return;
      ++probe->exports;
      emit probe->exported();
    };
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    qmlRegisterSingletonInstance("Tarvix.Testing", 1, 0, "LogsProbe", probe);
  }

};

}  // namespace tarvix_quick_pages_logs

TARVIX_QUICK_TEST_SETUP(pages_logs, tarvix_quick_pages_logs::LogsTestSetup)

#include "logs_quick.moc"
