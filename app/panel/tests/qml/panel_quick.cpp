// The runner of the panel's Qt Quick Test cases: the panel, widgets and
// localisation modules from their static plugins.
#include "testing/quick_tests.hpp"
#include "foundation/enum.hpp"
#include "l10n/l10n_delegate.hpp"
#include "panel/home_qml.hpp"
#include "panel/session.hpp"
#include "state/runtime.hpp"
#include "state/secret_store.hpp"
#include "state/settings_notifiers.hpp"
#include "state/state.hpp"
#include "widgets/global_state.hpp"

#include <boost/json.hpp>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtQml/QJSValue>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuickTest/quicktest.h>

namespace tarvix_quick_panel {

namespace f = tarvix::foundation;
namespace st = tarvix::state;
namespace pn = tarvix::panel;

// The home pages over a test container and stores, a panel that answers
// from a table (action -> JSON answer, or absent: a failure) and a clock
// the cases set.
class HomeFixture : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList asked READ asked NOTIFY changed)
  Q_PROPERTY(QStringList statuses READ statuses NOTIFY changed)
 public:
  explicit HomeFixture(st::ManualScheduler& s)
      : container_({}, std::shared_ptr<st::Scheduler>(&s, [](auto*) {})) {
    auto svc = std::make_shared<pn::PanelHomeServices>();
    svc->container = &container_;
    svc->scheduler = &s;
    svc->prefs = &prefs_;
    svc->secrets = &secrets_;
    svc->now = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs_)); };
    svc->updateStatus = [this](bool start, bool) -> QCoro::Task<void> {
      statuses_ << (start ? "start" : "stop");
      if (start) container_.notifier(st::runTimeProvider).setState(std::int64_t{3'723'000});
      else container_.notifier(st::runTimeProvider).setState(std::nullopt);
      emit changed();
      co_return;
    };
    svc->call = [this](pn::PanelCall call) -> QCoro::Task<krav::Result<boost::json::object>> {
      asked_ << QString::fromStdString(call.action);
      emit changed();
      auto it = answers_.find(QString::fromStdString(call.action));
      if (it == answers_.end()) co_return krav::Error::New("connection refused");
      co_return boost::json::parse(it->toStdString()).as_object();
    };
    svc->openBrowser = [](std::string) -> QCoro::Task<bool> { co_return true; };
    pn::PanelHomeHub::instance().install(svc);
  }
  ~HomeFixture() override { pn::PanelHomeHub::instance().uninstall(); }

  QStringList asked() const { return asked_; }
  QStringList statuses() const { return statuses_; }
  Q_INVOKABLE void reset() {
    asked_.clear();
    statuses_.clear();
    answers_.clear();
    (void)prefs_.clear();
    (void)pn::clearApiCache(prefs_, secrets_);
    container_.notifier(st::runTimeProvider).setState(std::nullopt);
    container_.notifier(st::currentPageLabelProvider).setState(f::PageLabel::account);
    auto& hub = pn::PanelHomeHub::instance();
    hub.statusDialogOpen = false;
    hub.reminderOpen = false;
    emit changed();
  }
  Q_INVOKABLE void answer(const QString& action, const QVariant& json) {
    if (!json.isValid() || json.isNull()) answers_.remove(action);
    else answers_[action] = QString::fromStdString(text(json));
  }
  // The cached user info as the sync leaves it.
  Q_INVOKABLE void cachePlan(const QVariant& json) {
    (void)pn::cacheUserInfo(prefs_, secrets_, boost::json::parse(text(json)).as_object());
  }
  Q_INVOKABLE void cacheAppConfig(const QVariant& json) {
    (void)pn::writeApiCache(prefs_, pn::kAppConfigKey, boost::json::parse(text(json)).as_object());
  }
  // The shell's current page ("panel", "account", ...).
  Q_INVOKABLE void showPage(const QString& label) {
    if (auto page = f::enumFromName<f::PageLabel>(label.toStdString()))
      container_.notifier(st::currentPageLabelProvider).setState(*page);
  }
  // Milliseconds since the epoch.
  Q_INVOKABLE void setNow(double ms) { nowMs_ = qint64(ms); }
  Q_INVOKABLE void connecting(bool on) {
    container_.notifier(st::coreStatusProvider).setState(on ? f::CoreStatus::connecting : f::CoreStatus::disconnected);
  }

 signals:
  void changed();

 private:
  // A JS object from a case as JSON text.
  static std::string text(QVariant v) {
    if (v.canConvert<QJSValue>() && v.metaType() == QMetaType::fromType<QJSValue>()) v = v.value<QJSValue>().toVariant();
    return QJsonDocument(QJsonObject::fromVariantMap(v.toMap())).toJson(QJsonDocument::Compact).toStdString();
  }
  st::Container container_;
  st::MemoryPreferences prefs_;
  st::MemorySecretStore secrets_;
  QStringList asked_, statuses_;
  QHash<QString, QString> answers_;
  qint64 nowMs_ = 1'748'736'000'000;  // 2025-06-01 UTC
};

class PanelTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    static tarvix::state::ManualScheduler scheduler;
    tarvix::widgets::GlobalState::instance(&scheduler);
    static auto english = tarvix::l10n::load(tarvix::l10n::Locale{"en", std::nullopt, std::nullopt});
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    static HomeFixture home(scheduler);
    engine->rootContext()->setContextProperty(QStringLiteral("home"), &home);
  }
};

}  // namespace tarvix_quick_panel

TARVIX_QUICK_TEST_SETUP(panel, tarvix_quick_panel::PanelTestSetup)

#include "panel_quick.moc"
