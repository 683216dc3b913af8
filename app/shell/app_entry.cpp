/*
 * Runs the desktop app from launch to exit code. runApp checks for a display, makes the
 * application object and has buildRootContainer fill one static Shell in a fixed order: instance
 * lock, settings, container, profiles, language, link schemes, window, runtime. A step that
 * returns an InitError or throws ends start-up, and the failure page takes the place of the main
 * window. Otherwise the first drawn frame sets off the rest of the runtime's start. Many callbacks
 * hold the Shell by reference and test for parts not made yet, and the resets at the end depend on
 * who points to whom.
 */
#include "shell/app_entry.hpp"
#include "shell/root_state.hpp"

#include "core/helper_client.hpp"
#include "core/services.hpp"
#include "database/database.hpp"
#include "foundation/app_info.hpp"
#include "foundation/logging.hpp"
#include "foundation/paths.hpp"
#include "l10n/l10n_delegate.hpp"
#include "profiles/controller_secret.hpp"
#include "shell/activation_message.hpp"
#include "shell/app_runtime.hpp"
#include "shell/launch_log.hpp"
#include "shell/page_host.hpp"
#include "shell/desktop_integration.hpp"
#include "shell/init_failure.hpp"
#include "shell/instance_lock.hpp"
#include "shell/settings_load.hpp"
#include "shell/deep_link_controller.hpp"
#include "shell/shell_hosts.hpp"
#include "shell/startup.hpp"
#include "shell/window_placement.hpp"
#include "state/migration.hpp"
#include "state/runtime.hpp"
#include "state/secret_store.hpp"
#include "state/settings_notifiers.hpp"
#include "widgets/global_state.hpp"

#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QCursor>
#include <QtGui/QPalette>
#include <QtGui/QScreen>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlContext>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>
#include <QtWidgets/QApplication>

#include <cstdio>
#include <exception>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <sys/utsname.h>
#include <unistd.h>

namespace tarvix::shell {

namespace fs = std::filesystem;
using foundation::AppLogger;

std::int64_t readOsMajorVersion() {
  // A local static, so uname runs once. strtoll stops at the first character that is no digit:
  // "6.8.0-generic" gives 6. A failed call gives 0.
  static const std::int64_t version = [] {
    struct utsname u {};
    if (::uname(&u) != 0) return std::int64_t{0};
    return static_cast<std::int64_t>(std::strtoll(u.release, nullptr, 10));
  }();
  return version;
}

// An empty result means start-up may go on.
std::string missingDisplayMessage() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    // A variable set to an empty text counts as not set.
    return v && *v;
  };
  if (set("QT_QPA_PLATFORM")) {
    std::string platform = std::getenv("QT_QPA_PLATFORM");
    // Only the xcb and wayland platforms need a display, matched by prefix so that "wayland-egl"
    // counts too. With "offscreen" the check passes without one.
    if (platform.rfind("xcb", 0) != 0 && platform.rfind("wayland", 0) != 0) return {};
  }
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return {};
  return "Tessarvind needs a graphical display: neither DISPLAY nor WAYLAND_DISPLAY is set.";
}

namespace {

// Start-up's failure: the error and the steps that were running, innermost
// first, as the page's stack.
struct InitError {
  std::string error;
  std::vector<std::string> steps;
  // Numbers the trail from its end: steps {main, buildRootContainer, loadConfig} give "#0
  // loadConfig", "#1  buildRootContainer", "#2  main".
  std::string stack() const {
    std::string out;
    for (std::size_t i = 0; i < steps.size(); ++i)
      out += "#" + std::to_string(i) + "  " + steps[steps.size() - 1 - i] + "\n";
    return out;
  }
};

// Logged as the platform's hook would: the controller's error reporter
// hands it errors that would otherwise be lost.
class PlatformErrorHook final : public core::ErrorReporter {
 public:
  explicit PlatformErrorHook(AppLogger& logger) : logger_(logger) {}
  void report(std::string_view area, const krav::Error& error) override {
    logger_.error("Uncaught async error", "[" + std::string(area) + "] " + error.Message());
  }

 private:
  AppLogger& logger_;
};

}  // namespace

core::ErrorReporter& platformErrorHook() {
  // Made at the first call and kept until the process ends, so callers may hold on to the
  // reference.
  static PlatformErrorHook hook(AppLogger::instance());
  return hook;
}

namespace {

// Everything start-up makes that lives until the process ends.
struct Shell {
  AppLogger& logger = AppLogger::instance();
  std::vector<std::string> launchArguments;
  std::string home;
  InstanceLock lock;
  std::unique_ptr<ActivationServer> activation;
  std::unique_ptr<state::FilePreferences> prefs;
  std::unique_ptr<state::KeychainSecretStore> secrets;
  std::unique_ptr<state::Container> container;
  std::shared_ptr<l10n::L10n> l10n;
  std::unique_ptr<QQmlApplicationEngine> engine;
  // Belongs to the engine, as its root object, and is gone once the engine is reset.
  QQuickWindow* window = nullptr;
  QQuickWindow* failureWindow = nullptr;  // set when start-up failed
  // The names of the steps now running, outermost first; Step adds and removes them.
  std::vector<std::string> steps;
  // A copy of steps taken while an exception unwinds; empty as long as none has left a step.
  std::vector<std::string> thrownAt;
  std::shared_ptr<state::Scheduler> scheduler;
  // Null until the last step of buildRootContainer and again during the shutdown, so callbacks
  // test it before use.
  std::unique_ptr<AppRuntime> runtime;
  std::unique_ptr<ShellHosts> hosts;
  // The root's bridges; parented to the window.
  RootState* root = nullptr;
  WindowTitleBarState* titleBar = nullptr;
  MessageOverlayModel* messages = nullptr;
  std::string logsDir;
  // frameSwapped comes for each frame; this lets only the first one count.
  bool firstFrame = false;
};

// A step of start-up, named on the failure page's stack. An exception
// leaving a step keeps the trail as it was where it was thrown.
struct Step {
  Shell& shell;
  // The count at the step's start. A higher one in the destructor means that an exception is
  // leaving this step, while a step made during another unwinding is not mistaken for a failed
  // one.
  int exceptions = std::uncaught_exceptions();
  Step(Shell& s, std::string name) : shell(s) { s.steps.push_back(std::move(name)); }
  ~Step() {
    // The innermost step is destroyed first and saves the whole trail; the outer ones find
    // thrownAt filled and leave it. The copy has to come before the pop, or the failing step's own
    // name would be lost.
    if (std::uncaught_exceptions() > exceptions && shell.thrownAt.empty()) shell.thrownAt = shell.steps;
    shell.steps.pop_back();
  }
};

// Copies the trail while the caller's Step is still alive: a return value is made before locals
// are destroyed, so the failing step is in it.
InitError failure(Shell& s, std::string error) { return InitError{std::move(error), s.steps}; }

// The toolkit's errors: logged as they come until start-up attaches, then
// through the framework-error hook.
bool gFrameworkHookAttached = false;

void logToQml(Shell& s, QQmlEngine& engine) {
  // The engine is also the context object, so the connection ends with it. The flag is tested at
  // each warning, so engines connected earlier switch over as well.
  QObject::connect(&engine, &QQmlEngine::warnings, &engine, [&s](const QList<QQmlError>& errors) {
    for (const auto& e : errors) {
      if (gFrameworkHookAttached)
        onFrameworkError(s.logger, e.description().toStdString(), e.url().toString().toStdString() + ":" +
                                                                      std::to_string(e.line()));
      else
        s.logger.error("Framework error: " + e.toString().toStdString());
    }
  });
}

std::vector<Display> displays() {
  std::vector<Display> out;
  QScreen* primary = QGuiApplication::primaryScreen();
  for (QScreen* screen : QGuiApplication::screens()) {
    QRect full = screen->geometry();
    // The screen without the space that panels and docks reserve.
    QRect visible = screen->availableGeometry();
    out.push_back(Display{.width = double(full.width()),
                          .height = double(full.height()),
                          .visibleOrigin = Point{double(visible.x()), double(visible.y())},
                          .visibleWidth = double(visible.width()),
                          .visibleHeight = double(visible.height()),
                          .primary = screen == primary});
  }
  return out;
}

Point pointer() {
  QPoint p = QCursor::pos();
  return {double(p.x()), double(p.y())};
}

void bringForward(QQuickWindow* w) {
  if (!w) return;
  // Clears only the minimized bit, so a maximized window comes back maximized.
  if (w->windowStates() & Qt::WindowMinimized) w->setWindowStates(w->windowStates() & ~Qt::WindowMinimized);
  w->show();
  w->raise();
  w->requestActivate();
}

// The hosts are made with the window, before the runtime that holds the
// app controller: their calls reach it once it exists.
ShellHostServices hostServices(Shell& s) {
  auto toggle = [&s] {
    // A minimized window is still "visible" to Qt, so it is tested apart: the toggle brings it
    // back instead of hiding it.
    if (s.window->isVisible() && !(s.window->windowStates() & Qt::WindowMinimized)) s.window->hide();
    else bringForward(s.window);
  };
  // Hides on the next turn of the event loop, after the handler that asked for it has returned.
  // The window is the timer's context, so the call is dropped if the window goes first.
  auto close = [&s] { QTimer::singleShot(0, s.window, [&s] { s.window->hide(); }); };
  auto updateStatus = [&s](bool start) {
    // Without a runtime the request is dropped, not kept for later.
    if (s.runtime) core::detach(s.runtime->app().updateStatus(start));
  };
  auto addProfile = [&s](const QString& url) {
    if (!s.runtime) return;
    core::detach(addProfileFromUrl(s.runtime->app(), s.runtime->profiles(), url.toStdString()));
  };
  // Once made it never changes: read the keyring once.
  auto controllerSecret = [&s, known = std::make_shared<std::string>()]() -> std::string {
    // The shared pointer lets copies of this callback use one cached text. An empty result is not
    // taken as known, so the next call reads again.
    if (known->empty() && s.secrets) *known = profiles::controllerSecret(*s.secrets).reveal();
    return *known;
  };
  return ShellHostServices{.hotkeys = {.updateStatus = updateStatus, .toggleVisibility = toggle},
                           .onWindowClose = close,
                           .addProfile = addProfile,
                           .controllerSecret = controllerSecret};
}

// The root's bridges: login or home, locale, text scale, hover, the
// stored size on resize, the title bar and the message overlay.
void mountRoot(Shell& s, QSize normalSize) {
  // Found by its objectName in the QML. Without it the bridges are still made and the window's
  // size is still passed on; only the hand-over of the properties is left out.
  QObject* rootItem = s.window->findChild<QObject*>(QStringLiteral("applicationRoot"));
  s.root = new RootState(*s.container, RootServices{.resumeRendering = [&s] {
                                         if (s.runtime) s.runtime->resumeRendering();
                                       }},
                         s.window);
  // Until the runtime exists, closing from the title bar simply hides the window.
  s.titleBar = new WindowTitleBarState(s.window, normalSize, [&s] {
    if (s.runtime) s.runtime->window().onWindowClose();
    else s.window->hide();
  }, s.window);
  s.messages = new MessageOverlayModel(*s.scheduler, &widgets::GlobalState::instance(), s.window);
  // Each signal carries one side, so the other is read from the window; a change of both sides
  // calls windowResized twice.
  QObject::connect(s.window, &QWindow::widthChanged, s.root,
                   [&s](int w) { s.root->windowResized(w, s.window->height()); });
  QObject::connect(s.window, &QWindow::heightChanged, s.root,
                   [&s](int h) { s.root->windowResized(s.window->width(), h); });
  if (!rootItem) {
    s.logger.warn("[window] the application root is missing: no title bar or messages");
    return;
  }
  // The names must match properties declared in the QML root: setProperty with an unknown name
  // makes a dynamic property, which QML bindings do not see.
  rootItem->setProperty("rootState", QVariant::fromValue(s.root));
  rootItem->setProperty("titleBarState", QVariant::fromValue(s.titleBar));
  rootItem->setProperty("messages", QVariant::fromValue(s.messages));
}

// The window set-up: fixed size, normal state, placed; not yet shown.
std::optional<InitError> setUpWindow(Shell& s, const foundation::WindowProps& props) {
  Step step(s, "setUpWindow");
  s.engine = std::make_unique<QQmlApplicationEngine>();
  // The app's QML modules (Tarvix.Widgets and its qml files) live under this prefix.
  s.engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  // Connected before the load, so that warnings raised while the QML is being loaded are logged
  // too.
  logToQml(s, *s.engine);
  s.engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Tarvix/Shell/qml/MainWindow.qml")));
  // load returns nothing; a failed one shows only as an empty list of root objects.
  if (s.engine->rootObjects().isEmpty()) return failure(s, "the main window could not be made");
  s.window = qobject_cast<QQuickWindow*>(s.engine->rootObjects().first());
  if (!s.window) return failure(s, "the main window is not a window");
  s.hosts = std::make_unique<ShellHosts>(*s.engine, *s.window, *s.container, s.launchArguments, hostServices(s));
  s.window->setWindowStates(Qt::WindowNoState);
  const QSize fixed{static_cast<int>(kWindowSize), static_cast<int>(kWindowSize)};
  // Mounted before the resize, so the root is already connected when the size changes below.
  mountRoot(s, fixed);
  s.window->resize(fixed);
  // An equal minimum and maximum hold the window at the fixed size.
  s.window->setMinimumSize(fixed);
  s.window->setMaximumSize(fixed);
  // Worked out from the stored window settings, the screens present now and the pointer; the casts
  // below drop fractions.
  Point at = restoredPosition(props, displays(), pointer());
  s.window->setPosition(int(at.x), int(at.y));
  s.logger.info("[window] placed at " + std::to_string(int(at.x)) + "," + std::to_string(int(at.y)));
  return std::nullopt;
}

// Runs in the first instance when a second launch sends its arguments. The server starts before
// the window and the runtime are made, so each part is tested here, and bringForward accepts a
// null window.
void onActivated(Shell& s, const std::vector<std::string>& args) {
  // After a failed start only the failure page may show.
  if (s.failureWindow) {
    bringForward(s.failureWindow);
    return;
  }
  if (s.runtime) s.runtime->window().show();
  else bringForward(s.window);
  if (s.runtime) {
    // The second launch's lines are finished by now.
    QTimer::singleShot(1000, qApp, [&s] {
      // The time is taken when the timer fires, not when the message came. The process id passed
      // is that of this running instance.
      reviewStartupLog(s.logsDir, s.logger, foundation::DateTime::now(), ::getpid());
    });
  }
  // The arguments are handed on after the window has been brought up.
  if (s.hosts) s.hosts->handOff(args);
}

// Ends the process when another instance holds the lock.
[[noreturn]] void handOverAndExit(Shell& s) {
  s.logger.warn("[window] another instance owns the data directory, exiting");
  if (!s.logsDir.empty()) (void)appendStartupLog(s.logsDir, "exit: another instance is running");
  // The socket path comes from the home folder, which both launches share; that is how this
  // process finds the one holding the lock.
  notifyRunningInstance(activationSocketPath(s.home), s.launchArguments, s.logger);
  // std::exit skips the end of runApp, where the log is otherwise flushed, so the wait has to be
  // here.
  s.logger.flush().wait();
  // Ends with 0, as a second launch is no failure. The stack is not unwound: the Step objects of
  // the callers are not destroyed.
  std::exit(0);
}

std::optional<InitError> takeLock(Shell& s) {
  Step step(s, "acquireInstanceLock");
  s.lock = acquireInstanceLock(s.home, s.logger);
  switch (s.lock.result) {
    case InstanceLockResult::failed:
      return failure(s, "Cannot create the single instance lock file: " + s.lock.path + ": " + s.lock.error);
    case InstanceLockResult::heldByOther:
      // Does not return, so control never falls into the next case.
      handOverAndExit(s);
    case InstanceLockResult::acquired:
      break;
  }
  // Made only once the lock is held, so a second launch never starts a server on the running
  // instance's socket path.
  s.activation = std::make_unique<ActivationServer>(activationSocketPath(s.home), s.logger,
                                                    [&s](const std::vector<std::string>& a) { onActivated(s, a); });
  s.activation->start();
  return std::nullopt;
}

std::optional<InitError> registerProtocols(Shell& s) {
  Step step(s, "registerUrlSchemes");
  auto xdg = XdgFolders::fromEnvironment();
  auto exe = launcherExecutable(runningExecutable(), (fs::path(s.home) / "bin").string());
  if (!exe) return failure(s, exe.error().Message());
  // Stops at the first scheme that fails; those registered before it stay.
  for (const auto& scheme : kUrlSchemes)
    if (auto st = registerUrlScheme(scheme, *exe, xdg); !st) return failure(s, st.error().Message());
  return std::nullopt;
}

foundation::Brightness platformBrightness() {
  QColor window = QGuiApplication::palette().color(QPalette::Window);
  // Judged by the window background: #202020 has a lightness of about 0.13 and counts as dark,
  // while exactly 0.5 counts as light.
  return window.lightnessF() < 0.5 ? foundation::Brightness::dark : foundation::Brightness::light;
}

// The provider container and everything before the first frame. The lock
// comes before anything is written to the home folder: a second launch
// must not rewrite the settings and profiles under the running one.
std::optional<InitError> buildRootContainer(Shell& s) {
  Step step(s, "buildRootContainer");
  auto& paths = foundation::AppPaths::instance();
  auto home = paths.homeDirPath();
  if (!home) return failure(s, home.error().Message());
  s.home = *home;
  if (auto e = takeLock(s)) return e;

  s.scheduler = state::makeQtScheduler();
  auto& global = widgets::GlobalState::instance(s.scheduler.get());
  (void)global.setExpectedCoreDigest(core::builtCoreDigest());
  (void)global.setPackageVersion(QCoreApplication::applicationVersion().toStdString());

  // The overrides are gathered in one list, the run-time ones here and the settings' after
  // loading, because the container takes the whole list when it is made.
  std::vector<state::Override> overrides =
      state::runtimeOverrides(state::startAppState(platformBrightness(), readOsMajorVersion()));

  s.prefs = std::make_unique<state::FilePreferences>((fs::path(s.home) / state::kPreferencesFileName).string());
  s.secrets = std::make_unique<state::KeychainSecretStore>(std::string(foundation::kAppDisplayName));
  auto& db = database::AppDatabase::instance();
  foundation::Config config;
  {
    Step load(s, "loadConfig");
    // The source and destination of the migration are the same home folder. The restore callback
    // waits for the database, so loadConfig goes on only when the records are written or have
    // failed.
    SettingsLoad settings{.prefs = *s.prefs,
                          .secrets = *s.secrets,
                          .logger = s.logger,
                          .migration = {.sourceDir = s.home, .destinationDir = s.home},
                          .restore = [&db](const foundation::MigrationData& d) {
                            return db
                                .restoreDatabase(database::RestoreRecords{
                                    .profiles = d.profiles, .scripts = d.scripts, .rules = d.rules, .links = d.links})
                                .get();
                          }};
    auto loaded = loadConfig(settings);
    if (!loaded) return failure(s, loaded.error().Message());
    config = std::move(*loaded);
  }
  // Joins the loaded settings with the values from the secret store, before the overrides are made
  // from them.
  state::StoredSettings stored = state::withStoredSecrets(config, *s.prefs, *s.secrets);
  for (auto& o : state::settingsOverrides(stored)) overrides.push_back(std::move(o));
  s.container = std::make_unique<state::Container>(std::move(overrides), s.scheduler);

  {
    Step profiles(s, "selectAllProfiles");
    // The same list is read and then upserted. Both calls block, which holds up no events as the
    // event loop is not running yet; a failure of either one ends start-up.
    auto all = db.fetch(database::ProfilesDao::selectAllProfiles()).get();
    if (!all) return failure(s, all.error().Message());
    auto written = db.batch([list = *all](database::Session& session) {
                       return database::ProfilesDao::upsertProfiles(session, list);
                     }).get();
    if (!written) return failure(s, written.error().Message());
  }

  // Uses the locale just loaded and runs before the window is made.
  s.l10n = l10n::loadAtStartup(config.appSettingProps.locale);
  // The pages come with the window; the controllers once the runtime exists.
  setPageHost(PageHost{.container = s.container.get(),
                       .scheduler = s.scheduler.get(),
                       .app = [&s] { return s.runtime ? &s.runtime->app() : nullptr; },
                       .core = [&s] { return s.runtime ? &s.runtime->core() : nullptr; }});

  // Comes before the window, so a failure here leaves s.window null and the failure page has
  // nothing to hide.
  if (auto e = registerProtocols(s)) return e;
  if (auto e = setUpWindow(s, config.windowProps)) return e;
  Step runtime(s, "setUpRuntime");
  // The parts refer to objects owned by the Shell, so all of them must exist by now, and runApp
  // resets the runtime before the engine and the container.
  s.runtime = std::make_unique<AppRuntime>(AppRuntimeParts{
                                                           .attachFrameworkHook =
          [&s] {
            // From here on logToQml passes QML errors to onFrameworkError.
            gFrameworkHookAttached = true;
            // Links are taken once "attach" has run.
            if (s.hosts) s.hosts->listenLinks();
          },
      .container = *s.container,
                                                           .scheduler = *s.scheduler,
                                                           .logger = s.logger,
                                                           .prefs = *s.prefs,
                                                           .secrets = *s.secrets,
                                                           .database = db,
                                                           .global = global,
                                                           .window = s.window,
                                                           .home = s.home});
  return std::nullopt;
}

void showInitFailureWindow(Shell& s, const InitError& e) {
  // Logged first, so the error is kept even when the page cannot be made.
  s.logger.error("App init failed", e.error, e.stack());
  // A window of the failed start stays hidden behind the page's own.
  if (s.window) s.window->hide();
  // A separate engine, since the main one may be missing or half set up. It is a child of the
  // application object and is deleted with it.
  auto engine = new QQmlApplicationEngine(qApp);
  logToQml(s, *engine);
  auto* details = new InitFailure(QString::fromStdString(e.error), QString::fromStdString(e.stack()), engine);
  // Must be set before the load, because initial properties are applied while the root object is
  // being created.
  engine->setInitialProperties({{"failure", QVariant::fromValue(details)}});
  engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Tarvix/Shell/qml/InitFailedWindow.qml")));
  QQuickWindow* w = engine->rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine->rootObjects().first());
  if (!w) {
    s.logger.warn("[window] show init failure window failed: the page could not be made");
    return;
  }
  // Set before the return below, so that onActivated raises this page from now on, even when it
  // was already visible.
  s.failureWindow = w;
  // A page that its QML already shows keeps its own size and place.
  if (w->isVisible()) return;
  w->resize(int(kWindowSize), int(kWindowSize));
  Point at = centredPosition(displays(), pointer(), kWindowSize, kWindowSize);
  w->setPosition(int(at.x), int(at.y));
  bringForward(w);
}

}  // namespace

int runApp(int argc, char** argv) {
  // Tested before the application object is made: Qt ends the process itself when it finds no
  // usable platform, and this message would not appear.
  if (std::string missing = missingDisplayMessage(); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 1;
  }
  QApplication::setApplicationName(QString::fromUtf8(foundation::kAppDisplayName.data(),
                                                     qsizetype(foundation::kAppDisplayName.size())));
  QApplication::setOrganizationName(QString::fromUtf8(foundation::kCompanyName.data(),
                                                      qsizetype(foundation::kCompanyName.size())));
  QApplication::setApplicationVersion(QStringLiteral(TARVIX_APP_VERSION));
  QApplication app(argc, argv);
  // Has to come before any QML that imports the controls is loaded; a style set later has no
  // effect.
  QQuickStyle::setStyle(QStringLiteral("Material"));

  // Static, so the lambdas below reach it without a capture. It also outlives app, which is a
  // local, and that is why the Qt objects in it are reset by hand at the end.
  static Shell shell;
  // Hiding the window to the tray must not end the app.
  QApplication::setQuitOnLastWindowClosed(false);
  // If there is no logs folder, logsDir stays empty and the start-up log is skipped throughout.
  if (auto dir = foundation::AppPaths::instance().logsDirectory()) shell.logsDir = *dir;
  if (!shell.logsDir.empty()) appendStartupLog(shell.logsDir, "launch begin");
  // Starts at 1 to leave out the program's own name.
  for (int i = 1; i < argc; ++i) shell.launchArguments.emplace_back(argv[i]);
  // Pushed by hand and never popped, so the trail always has an outermost entry.
  shell.steps.push_back("main");

  std::optional<InitError> failed;
  try {
    failed = buildRootContainer(shell);
  } catch (const std::exception& e) {
    // By now the unwinding has popped the steps down to "main", so the copy saved by Step is used.
    // shell.steps serves only when the exception left no step.
    failed = InitError{e.what(), shell.thrownAt.empty() ? shell.steps : shell.thrownAt};
  }
  if (failed) {
    showInitFailureWindow(shell, *failed);
  } else {
    // Qt draws nothing for a hidden window: shown for its first frame,
    // the start-up decides the visibility after it.
    bringForward(shell.window);
    // With the window as context the handler runs on the window's thread, even when the frame is
    // swapped on a render thread.
    QObject::connect(shell.window, &QQuickWindow::frameSwapped, shell.window, [] {
      if (shell.firstFrame) return;
      shell.firstFrame = true;
      shell.logger.info("[window] first frame");
      if (!shell.logsDir.empty()) appendStartupLog(shell.logsDir, "first frame");
      // A turn after the frame: the QML root exists and has drawn.
      QTimer::singleShot(0, qApp, [] {
        if (shell.runtime) shell.runtime->startAfterFirstFrame();
      });
    });
  }
  int code = app.exec();
  if (!shell.logsDir.empty()) {
    std::string line = "exit: " + std::to_string(code);
    // The mark is for a start that went well but drew nothing. A failed start never sets
    // firstFrame, so it is left out here.
    if (!shell.firstFrame && !failed) line += " [E-INIT-04] ended before the first frame";
    appendStartupLog(shell.logsDir, line);
  }
  // What Qt objects start-up made goes before the application object.
  shell.activation.reset();
  // The order follows the references: the hosts call into the runtime, the runtime uses the window
  // that the engine owns, and the window's RootState uses the container.
  shell.hosts.reset();
  shell.runtime.reset();
  shell.engine.reset();
  // The page host holds plain pointers to the container and the scheduler, so it is cleared before
  // the container goes.
  setPageHost(std::nullopt);
  shell.container.reset();
  // Comes last, so that lines logged during the shutdown are written too.
  shell.logger.flush().wait();
  return code;
}

}  // namespace tarvix::shell
