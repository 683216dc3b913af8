// The runner of the page actions' Qt Quick Test cases: the modules come
// from their static plugins, found under the resource prefix the app uses.
#include "testing/quick_tests.hpp"
#include "core/coro.hpp"
#include "pages/actions/routes_action_ui.hpp"
#include "state/state.hpp"
#include "widgets/global_state.hpp"

#include <QtQml/QQmlEngine>
#include <QtQuickTest/quicktest.h>

namespace tarvix_quick_pages_actions {

// Tarvix.Testing/ActionUiProbe: the C++ screen of the actions on the
// test's engine; each call starts its task and puts the answer, as text,
// into `answers` ("none" for a dismissed dialog).
class ActionUiProbe : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList answers READ answers NOTIFY answered)

 public:
  explicit ActionUiProbe(QQmlEngine& engine) : ui_(engine) {}
  QStringList answers() const { return answers_; }
  Q_INVOKABLE void confirm(const QString& message) {
    tarvix::core::detach(record(ui_.confirm(message.toStdString()), [](bool yes) { return yes ? "yes" : "no"; }));
  }
  Q_INVOKABLE void editName(const QString& taken) {
    tarvix::pages::actions::TextEditRequest r{.title = "Save", .hint = "name"};
    r.check = [t = taken.toStdString()](const std::string& v) -> std::optional<std::string> {
      if (v == t) return std::string("taken");
      return std::nullopt;
    };
    tarvix::core::detach(record(ui_.editText(std::move(r)), [](const std::optional<std::string>& v) {
      return v ? QString::fromStdString(*v) : QStringLiteral("none");
    }));
  }
  Q_INVOKABLE void editPair() {
    tarvix::pages::actions::KeyValueEditRequest r{.title = "Edit", .hasKey = true, .keyLabel = "Key", .key = "k",
                                                  .valueLabel = "Value", .value = "v"};
    tarvix::core::detach(record(ui_.editKeyValue(std::move(r)), [](const auto& v) {
      return v ? QString::fromStdString(v->key + "=" + v->value) : QStringLiteral("none");
    }));
  }
  Q_INVOKABLE void failures() { ui_.showFailures({{"broken", "500"}, {"missing", "404"}}); }

 signals:
  void answered();

 private:
  template <class T, class F>
  QCoro::Task<void> record(QCoro::Task<T> task, F text) {
    T value = co_await std::move(task);
    answers_.push_back(text(value));
    emit answered();
  }
  tarvix::pages::actions::RoutesActionUi ui_;
  QStringList answers_;
};

class ActionsTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    static tarvix::state::ManualScheduler scheduler;
    tarvix::widgets::GlobalState::instance(&scheduler);
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    qmlRegisterSingletonInstance("Tarvix.Testing", 1, 0, "ActionUiProbe", new ActionUiProbe(*engine));
  }
};

}  // namespace tarvix_quick_pages_actions

TARVIX_QUICK_TEST_SETUP(pages_actions, tarvix_quick_pages_actions::ActionsTestSetup)

#include "actions_quick.moc"
