// The runner of the widgets' Qt Quick Test cases: the module comes from its
// static plugin, found under the resource prefix the app uses.
#include "testing/quick_tests.hpp"
#include "state/state.hpp"
#include "widgets/global_state.hpp"

#include <QtCore/QAnimationDriver>
#include <QtCore/QCoreApplication>
#include <QtQml/QQmlEngine>
#include <QtQml/qqml.h>
#include <QtQuickTest/quicktest.h>

#include <algorithm>

namespace tarvix_quick_widgets {

// Virtual time for animations (QML singleton Tarvix.Testing/AnimationClock):
// once installed, animations move only when a case calls advance(ms), so a
// transition of 300 ms is checked at 299 and 300 without waiting.
class AnimationClock : public QAnimationDriver {
  Q_OBJECT

 public:
  // As the system's driver: time counts from each start.
  qint64 elapsed() const override { return now_; }
  void start() override {
    now_ = 0;
    QAnimationDriver::start();
  }
  Q_INVOKABLE void install() { QAnimationDriver::install(); }
  Q_INVOKABLE void uninstall() { QAnimationDriver::uninstall(); }
  Q_INVOKABLE void advance(int ms) {
    // In steps of a frame, as a display would. Animations start from a
    // queued call: the queue runs and a tick at the same time lets them
    // take their start before the clock moves.
    for (int left = ms; left > 0; left -= 16) {
      QCoreApplication::processEvents();
      QAnimationDriver::advance();
      now_ += std::min(left, 16);
      QAnimationDriver::advance();
    }
    QCoreApplication::processEvents();
  }

 private:
  qint64 now_ = 0;
};

class WidgetsTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    // The app-wide state on a clock of its own (its toasts go nowhere).
    static tarvix::state::ManualScheduler scheduler;
    tarvix::widgets::GlobalState::instance(&scheduler);
    static AnimationClock clock;
    qmlRegisterSingletonInstance("Tarvix.Testing", 1, 0, "AnimationClock", &clock);
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
};

}  // namespace tarvix_quick_widgets

TARVIX_QUICK_TEST_SETUP(widgets, tarvix_quick_widgets::WidgetsTestSetup)

#include "widgets_quick.moc"
