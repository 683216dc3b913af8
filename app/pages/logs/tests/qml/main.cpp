// The runner of the logs page's Qt Quick Test cases: a container on the Qt
// scheduler behind the page, and Tarvix.Testing/LogsProbe to add entries.
#include "pages/logs/logs_qml.hpp"
#include "state/runtime.hpp"
#include "widgets/global_state.hpp"

#include <QtQml/QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

// A statically linked QML plugin has to be imported by name, or the linker may drop it and the
// module's types would be missing at run time.
Q_IMPORT_QML_PLUGIN(Tarvix_Pages_LogsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_L10nPlugin)

class LogsProbe : public QObject {
  Q_OBJECT
  Q_PROPERTY(int exports MEMBER exports NOTIFY exported)
 public:
  // Changing this from C++ does not notify QML by itself; the export callback below emits exported
  // after each increment.
  int exports = 0;
  explicit LogsProbe(tarvix::state::Container& c) : c_(c) {}
  Q_INVOKABLE void append(const QString& level, const QString& payload, const QString& time) {
    tarvix::foundation::Log l;
    // The strings are compared exactly, in lower case: "error" gives the error level, while
    // "Error" falls through to info.
    l.logLevel = level == "error" ? tarvix::foundation::LogLevel::error
                 : level == "debug" ? tarvix::foundation::LogLevel::debug
                 : level == "warning" ? tarvix::foundation::LogLevel::warning
                                      : tarvix::foundation::LogLevel::info;
    l.payload = payload.toStdString();
    l.dateTime = time.toStdString();
    c_.notifier(tarvix::state::logsProvider).appendBounded(l);
  }
  Q_INVOKABLE void clear() {
    // The whole state is replaced, so the page sees one change to an empty list and not one
    // removal per entry.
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
  // Called by Qt Quick Test by name, before the test's QML is loaded, so the hub is filled by the
  // time a page looks for its container. The statics outlive the call because the hub and the
  // probe go on using the container.
  void qmlEngineAvailable(QQmlEngine* engine) {
    static auto scheduler = tarvix::state::makeQtScheduler();
    static tarvix::state::Container container({}, scheduler);
    tarvix::widgets::GlobalState::instance(scheduler.get());
    tarvix::pages::logs::LogsPageHub::instance().container = &container;
    auto* probe = new LogsProbe(container);
    // The callback captures the probe's bare pointer, as does the QML registration below, so the
    // probe must not be deleted while tests run.
    tarvix::pages::logs::LogsPageHub::instance().exportLogs = [probe](std::function<bool()> mounted) {
      if (!mounted()) return;
      ++probe->exports;
      emit probe->exported();
    };
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    qmlRegisterSingletonInstance("Tarvix.Testing", 1, 0, "LogsProbe", probe);
  }

};

// Expands to the program's main function, which makes the setup object and runs the QML test
// cases.
QUICK_TEST_MAIN_WITH_SETUP(tarvix_pages_logs, LogsTestSetup)

#include "main.moc"
