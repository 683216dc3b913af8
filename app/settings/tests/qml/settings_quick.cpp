// The runner of the settings' Qt Quick Test cases: a container behind the
// ports dialog, and Tarvix.Testing/SettingsProbe to read the stored ports
// and to answer the editors' dialogs.
#include "testing/quick_tests.hpp"
#include "l10n/l10n_delegate.hpp"
#include "database/database.hpp"
#include "foundation/hid_keys.hpp"
#include "settings/settings_qml.hpp"
#include "state/settings_notifiers.hpp"
#include "widgets/global_state.hpp"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlEngine>
#include <QtQuickTest/quicktest.h>
#include <QtCore/QTemporaryDir>

namespace tarvix_quick_settings {

namespace {
// Prepares the state that the settings pages' QML cases run on: one container over a temporary
// database, shared by the pages and by two probe objects registered as QML singletons. The pages
// write into the container as usual, and the cases read the stored values back through the probes.
// Dialogs that would wait for a user are replaced by hooks, which answer at once from a property
// the case has set. All of it is in place before the probes are registered with QML.
QCoro::Task<bool> now(bool v) { co_return v; }
// Given to the pages through controllerSecret and to the cases through secret(), so both compare
// the same text.
constexpr const char* kSecret = "5ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2";
}  // namespace

class SettingsProbe : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString answer MEMBER answer)
  Q_PROPERTY(int resets MEMBER resets)
 public:
  // The hooks installed here capture this object, so it has to outlive every dialog that may call
  // them.
  explicit SettingsProbe(tarvix::state::Container& c) : c_(c) {
    using namespace tarvix::settings;
    // Edits item in the working list, or adds an entry when there is no item. With {a, b} and the
    // answer "c", item "a" gives {c, b} and no item gives {a, b, c}.
    EditorHooks::installed().editListItem = [this](std::shared_ptr<ListState> s, std::optional<std::string> item) {
      const std::string v = answer.toStdString();
      // An empty answer plays a dismissed dialog. That and a value the list check objects to both
      // leave the working list as it was.
      if (answer.isEmpty() || tarvix::pages::actions::checkListValue(s->working, item, v)) return now(false);
      auto copy = s->working;
      auto at = item ? std::find(copy.begin(), copy.end(), *item) : copy.end();
      if (at != copy.end()) *at = v;
      else copy.push_back(v);
      s->working = copy;
      return now(true);
    };
    // Counts the call and puts back the mixed port alone; the other four ports keep what the case
    // stored.
    SettingsHub::instance().resetPorts = [this](tarvix::pages::actions::PageContext dialog) {
      ++resets;
      c_.notifier(tarvix::state::patchVortaConfigProvider).updateState([](const tarvix::foundation::VortaConfig& v) {
        return v.with(&tarvix::foundation::VortaConfig::mixedPort, std::int64_t{26800});
      });
      dialog.closeIfMounted();
    };
  }
  QString answer;
  int resets = 0;
  Q_INVOKABLE QString clipboardText() const { return QGuiApplication::clipboard()->text(); }
  Q_INVOKABLE QString secret() const { return QString::fromLatin1(kSecret); }
  // field must be 0 to 4, in the order of the array below: mixed, port, socks, redir, tproxy.
  Q_INVOKABLE int storedPort(int field) const {
    const auto v = c_.read(tarvix::state::patchVortaConfigProvider);
    const std::int64_t all[] = {v.mixedPort, v.port, v.socksPort, v.redirPort, v.tproxyPort};
    return int(all[field]);
  }

 private:
  tarvix::state::Container& c_;
};

// The theme, hotkey and backup pages' cases read what was stored.
class ThemeProbe : public QObject {
  Q_OBJECT
 public:
  explicit ThemeProbe(tarvix::state::Container& c) : c_(c) {}
  Q_INVOKABLE QString themeMode() const {
    return QString::fromUtf8(tarvix::foundation::enumName(c_.read(tarvix::state::themeSettingProvider).themeMode).data());
  }
  // -1 stands for no colour stored.
  Q_INVOKABLE qint64 primaryColor() const {
    return c_.read(tarvix::state::themeSettingProvider).primaryColor.value_or(-1);
  }
  Q_INVOKABLE QString locale() const { return QString::fromStdString(c_.read(tarvix::state::appSettingProvider).locale.value_or("")); }
  Q_INVOKABLE bool tun() const { return c_.read(tarvix::state::patchVortaConfigProvider).tun.enable; }
  // One "action=keys" string for each stored hotkey, in stored order.
  Q_INVOKABLE QStringList hotkeys() const {
    QStringList out;
    for (const auto& h : c_.read(tarvix::state::hotKeyActionsProvider))
      out << QString::fromUtf8(tarvix::foundation::enumName(h.action).data()) + "=" +
                 QString::fromStdString(tarvix::foundation::hotKeyText(h));
    return out;
  }
  // Joins address, user, password and file name with "|"; empty when no account is stored.
  Q_INVOKABLE QString dav() const {
    const auto d = c_.read(tarvix::state::davSettingProvider);
    if (!d) return {};
    return QString::fromStdString(d->uri + "|" + d->user + "|" + d->password.reveal() + "|" + d->fileName);
  }
  // Puts back the four records named below. The config patch is not among them, so what tun()
  // reports carries over to the next case.
  Q_INVOKABLE void reset() {
    c_.notifier(tarvix::state::themeSettingProvider).setState(tarvix::state::defaultThemeSetting());
    c_.notifier(tarvix::state::appSettingProvider).setState(tarvix::foundation::AppSettingProps{});
    c_.notifier(tarvix::state::hotKeyActionsProvider).setState({});
    c_.notifier(tarvix::state::davSettingProvider).setState(std::nullopt);
  }

 private:
  tarvix::state::Container& c_;
};

class SettingsTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    // The statics are built on the first call and reused by later ones. They are destroyed in
    // reverse order, so the container goes before the database and the database before its
    // directory.
    static auto scheduler = tarvix::state::makeQtScheduler();
    // The rules and scripts pages read a database of the run's own.
    static QTemporaryDir dbDir;
    static tarvix::database::AppDatabase db(
        [p = dbDir.filePath(QStringLiteral("database.sqlite")).toStdString()] { return krav::Result<std::string>(p); });
    // The override makes everything that reads the database provider through this container use
    // the temporary one.
    static tarvix::state::Container container(
        {tarvix::state::appDatabaseProvider.overrideWithValue(&db)}, scheduler);
    tarvix::widgets::GlobalState::instance(scheduler.get());
    // Rows look their titles up by key in the English table.
    static auto english = tarvix::l10n::load(tarvix::l10n::Locale{"en", std::nullopt, std::nullopt});
    tarvix::settings::SettingsHub::instance().container = &container;
    tarvix::settings::SettingsHub::instance().controllerSecret = [] { return std::string(kSecret); };
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Not deleted here, because an instance registered as a singleton must outlive the engine.
    // Creating the probe also installs its dialog hooks.
    qmlRegisterSingletonInstance("Tarvix.Testing", 1, 0, "SettingsProbe", new SettingsProbe(container));
    qmlRegisterSingletonInstance("Tarvix.Testing", 1, 0, "ThemeProbe", new ThemeProbe(container));
  }
};

}  // namespace tarvix_quick_settings

TARVIX_QUICK_TEST_SETUP(settings, tarvix_quick_settings::SettingsTestSetup)

#include "settings_quick.moc"
