// The runner of the panel's Qt Quick Test cases: the panel, widgets and
// localisation modules from their static plugins, and `PageAnswers`
// (Tarvix.Testing.Panel): the ticket and referral pages' panel answers as
// a script, held back on demand, with the calls they made; `moreFake` (the
// More page, About and the run log) and `home` (the home pages' fixture).
#include "testing/quick_tests.hpp"
#include "foundation/enum.hpp"
#include "foundation/logging.hpp"
#include "l10n/l10n_delegate.hpp"
#include "panel/home_qml.hpp"
#include "panel/more_qml.hpp"
#include "panel/panel_pages.hpp"
#include "panel/session.hpp"
#include "state/runtime.hpp"
#include "state/secret_store.hpp"
#include "state/settings_notifiers.hpp"
#include "state/state.hpp"
#include "widgets/global_state.hpp"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtQml/QJSValue>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuickTest/quicktest.h>
#include <boost/json.hpp>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace tarvix_quick_panel {

// A page's call goes through the installed services into answer(), which notes the action, waits
// while held_ is set and then looks up the scripted reply. A case can therefore hold the calls,
// look at the page while it loads, and still choose the reply before release().
class PageAnswers : public QObject {
  Q_OBJECT
 public:
  // The services keep raw pointers to the two stores and lambdas over this object, so it has to
  // outlive the pages that use them. The setup below allocates it once and does not delete it.
  PageAnswers() {
    tarvix::panel::setPanelPageServices(tarvix::panel::PanelPageServices{
        .prefs = &prefs_,
        .secrets = &secrets_,
        .call = [this](tarvix::panel::PanelCall c) { return answer(std::move(c)); },
        .copyText = [this](const QString& t) { copied_ = t; },
    });
  }

  // The answer of an action (status, msg, data ...); none: status 0.
  Q_INVOKABLE void setAnswer(const QString& action, const QVariantMap& answer) { answers_[action] = answer; }
  // Calls still held are let go after the script is emptied, so they end with status 0. The last
  // parameters, the copied text and both stores are kept, so a sign-in carries over into the next
  // case.
  Q_INVOKABLE void reset() {
    answers_.clear();
    calls_.clear();
    held_ = false;
    emit released();
  }
  // Held answers wait for release().
  Q_INVOKABLE void hold() { held_ = true; }
  // The flag has to fall before the signal: a woken call checks held_ again and would go back to
  // waiting if it were still set.
  Q_INVOKABLE void release() {
    held_ = false;
    emit released();
  }
  Q_INVOKABLE int count(const QString& action) const { return int(calls_.count(action)); }
  // Calls that have arrived but not been answered. Without a hold a call runs from the increment
  // to the decrement without suspending, so a case sees a count above zero while calls are held.
  Q_INVOKABLE int pending() const { return pending_; }
  Q_INVOKABLE QVariantMap lastParams(const QString& action) const { return params_.value(action); }
  Q_INVOKABLE QString copied() const { return copied_; }
  // A signed-in account: its token in the cached user info.
  Q_INVOKABLE void signIn(const QString& token) {
    (void)tarvix::panel::cacheUserInfo(prefs_, secrets_, boost::json::object{{"token", token.toStdString()}});
  }

 signals:
  void released();

 private:
  QCoro::Task<krav::Result<boost::json::object>> answer(tarvix::panel::PanelCall c) {
    const QString action = QString::fromStdString(c.action);
    calls_ << action;
    // A call without parameters leaves the earlier entry in place, so lastParams() gives those of
    // the last call that carried some.
    if (c.params)
      params_[action] = QJsonDocument::fromJson(QByteArray::fromStdString(boost::json::serialize(*c.params))).object().toVariantMap();
    ++pending_;
    while (held_) co_await qCoro(this, &PageAnswers::released);
    --pending_;
    // Looked up after the wait, so a setAnswer() made during the hold still decides this reply. An
    // action without an entry gets status 0, which is a refusal by the panel and not a failed
    // connection.
    const QVariantMap a = answers_.value(action, QVariantMap{{"status", 0}});
    const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(a)).toJson(QJsonDocument::Compact);
    // The view points into text, which lives in the coroutine frame until the parse is done. The
    // text was made from a QJsonObject, so as_object() holds.
    co_return boost::json::parse(std::string_view(text.constData(), std::size_t(text.size()))).as_object();
  }

  tarvix::state::MemoryPreferences prefs_;
  tarvix::state::MemorySecretStore secrets_;
  QHash<QString, QVariantMap> answers_;
  QHash<QString, QVariantMap> params_;
  QStringList calls_;
  QString copied_;
  bool held_ = false;
  int pending_ = 0;
};

// The "More", About and run-log pages' panel, launcher and log file for
// the cases (context property moreFake): the "update" and "config"
// answers they set, each answered after `delayMs`; the links opened; a log
// file of their own.
class MoreFake : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap update MEMBER update_)
  Q_PROPERTY(QVariantMap config MEMBER config_)
  Q_PROPERTY(int delayMs MEMBER delayMs_)
  Q_PROPERTY(int updateCalls MEMBER updateCalls_ NOTIFY callsChanged)
  Q_PROPERTY(QStringList launched MEMBER launched_ NOTIFY callsChanged)

 public:
  // The logger asks for its directory through this function, which leads it to the temporary one,
  // so the cases don't touch a real log.
  MoreFake() : logger_([this]() -> krav::Result<std::string> { return logs_.path().toStdString(); }) {
    tarvix::panel::setDefaultMoreServices(tarvix::panel::MoreServices{
        .call = [this](tarvix::panel::PanelCall call) -> QCoro::Task<krav::Result<boost::json::object>> {
          // Any action other than "update" is answered from the config map, and updateCalls leaves
          // it out.
          const bool update = call.action == "update";
          if (update) ++updateCalls_;
          emit callsChanged();
          // Copied before the delay, so a case that changes update or config during the sleep
          // affects later calls and not this one.
          QVariantMap answer = update ? update_ : config_;
          if (delayMs_ > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(delayMs_));
          // An empty map stands for a panel that can't be reached. That is also the state after
          // reset(), so a case has to set an answer before it expects success.
          if (answer.isEmpty()) co_return krav::Error::New("panel unreachable");
          const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(answer)).toJson(QJsonDocument::Compact);
          co_return boost::json::parse(text.toStdString()).as_object();
        },
        .launch = [this](const QString& url) {
          launched_ << url;
          emit callsChanged();
          return QtFuture::makeReadyFuture(true);
        },
        .version = [] { return std::string("9.9.9"); },
        .logger = &logger_,
        .copy = [this](const QString& t) { copied_ = t; }});
  }
  // A call already asleep keeps its delay and its copied answer. The log file and the copied text
  // are left as they are.
  Q_INVOKABLE void reset() {
    update_.clear();
    config_.clear();
    delayMs_ = 0;
    updateCalls_ = 0;
    launched_.clear();
    emit callsChanged();
  }
  // The log file holds these lines.
  Q_INVOKABLE void writeLog(const QStringList& lines) {
    auto path = logger_.ensureLogFile();
    QFile f(QString::fromStdString(path.value_or("")));
    // Truncating drops what earlier cases or the logger wrote, so the file holds just these lines,
    // the last one ended by a newline too.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write((lines.join('\n') + '\n').toUtf8());
  }
  Q_INVOKABLE QString copied() const { return copied_; }

 signals:
  void callsChanged();

 private:
  // Declared before logger_, so the directory exists before the logger is built and is removed
  // after the logger is gone.
  QTemporaryDir logs_;
  tarvix::foundation::AppLogger logger_;
  QVariantMap update_, config_;
  int delayMs_ = 0;
  int updateCalls_ = 0;
  QStringList launched_;
  QString copied_;
};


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
  // The container wants a shared scheduler, but this one belongs to the caller. The empty deleter
  // keeps the container from freeing it, so the caller must keep it alive longer than the fixture.
  explicit HomeFixture(st::ManualScheduler& s)
      : container_({}, std::shared_ptr<st::Scheduler>(&s, [](auto*) {})) {
    auto svc = std::make_shared<pn::PanelHomeServices>();
    svc->container = &container_;
    svc->scheduler = &s;
    svc->prefs = &prefs_;
    svc->secrets = &secrets_;
    // Reads nowMs_ at each call, so setNow() takes effect without installing the services again.
    svc->now = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs_)); };
    // Nothing is started here: a fixed run time in the container stands for running and no value
    // for stopped. The body never suspends, so the state is set by the time the call returns.
    svc->updateStatus = [this](bool start, bool) -> QCoro::Task<void> {
      statuses_ << (start ? "start" : "stop");
      if (start) container_.notifier(st::runTimeProvider).setState(std::int64_t{3'723'000});
      else container_.notifier(st::runTimeProvider).setState(std::nullopt);
      emit changed();
      co_return;
    };
    svc->call = [this](pn::PanelCall call) -> QCoro::Task<krav::Result<boost::json::object>> {
      // Noted before the lookup, so asked also lists the calls that fail for want of an answer.
      asked_ << QString::fromStdString(call.action);
      emit changed();
      auto it = answers_.find(QString::fromStdString(call.action));
      if (it == answers_.end()) co_return krav::Error::New("connection refused");
      co_return boost::json::parse(it->toStdString()).as_object();
    };
    svc->openBrowser = [](std::string) -> QCoro::Task<bool> { co_return true; };
    pn::PanelHomeHub::instance().install(svc);
  }
  // The hub outlives this object and its services point at members here, so they have to be taken
  // out first.
  ~HomeFixture() override { pn::PanelHomeHub::instance().uninstall(); }

  QStringList asked() const { return asked_; }
  QStringList statuses() const { return statuses_; }
  // Gives the next case empty stores, a stopped core and the account page. The clock and the core
  // status keep their last values, so a case that depends on them sets them itself.
  Q_INVOKABLE void reset() {
    asked_.clear();
    statuses_.clear();
    answers_.clear();
    (void)prefs_.clear();
    (void)pn::clearApiCache(prefs_, secrets_);
    container_.notifier(st::runTimeProvider).setState(std::nullopt);
    container_.notifier(st::currentPageLabelProvider).setState(f::PageLabel::account);
    // These flags live in the process-wide hub and not in the fixture, so a dialog left open by
    // one case would otherwise count as open in the next.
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
    // A name that is no page label is ignored and the current page stays.
    if (auto page = f::enumFromName<f::PageLabel>(label.toStdString()))
      container_.notifier(st::currentPageLabelProvider).setState(*page);
  }
  // Milliseconds since the epoch.
  Q_INVOKABLE void setNow(double ms) { nowMs_ = qint64(ms); }
  // Switching off gives disconnected, not connected.
  Q_INVOKABLE void connecting(bool on) {
    container_.notifier(st::coreStatusProvider).setState(on ? f::CoreStatus::connecting : f::CoreStatus::disconnected);
  }

 signals:
  void changed();

 private:
  // A JS object from a case as JSON text.
  static std::string text(QVariant v) {
    // A JS object can arrive still wrapped in a QJSValue, which toMap() below would not unpack.
    // The exact type check leaves plain maps alone. Whatever is not a map ends up as an empty
    // object, so the callers' as_object() holds.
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
  // Can run for more than one engine. The statics are built once, while the import path and the
  // context properties belong to the engine and are set each time. The scheduler comes first
  // because home borrows it; statics are destroyed in reverse order, so home goes before it.
  void qmlEngineAvailable(QQmlEngine* engine) {
    static tarvix::state::ManualScheduler scheduler;
    tarvix::widgets::GlobalState::instance(&scheduler);
    static auto english = tarvix::l10n::load(tarvix::l10n::Locale{"en", std::nullopt, std::nullopt});
    static PageAnswers* answers = new PageAnswers;
    qmlRegisterSingletonInstance("Tarvix.Testing.Panel", 1, 0, "PageAnswers", answers);
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    static MoreFake* more = new MoreFake;
    engine->rootContext()->setContextProperty(QStringLiteral("moreFake"), more);
    static HomeFixture home(scheduler);
    engine->rootContext()->setContextProperty(QStringLiteral("home"), &home);
  }
};

}  // namespace tarvix_quick_panel

TARVIX_QUICK_TEST_SETUP(panel, tarvix_quick_panel::PanelTestSetup)

#include "panel_quick.moc"
