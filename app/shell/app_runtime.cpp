/*
 * Builds the running app as one graph of objects and wires them through callbacks. The constructor
 * creates the core controller, codec, fetcher, profiles and app controller in dependency order,
 * then hands services to process-wide page hubs and registers the state listeners. After the first
 * frame, startAfterFirstFrame gives runStartupSequence a table of steps, which attaches the app,
 * connects the core, decides on the initial start and arms the profile timer. State changes flow
 * from the container through the listeners, often debounced, into the app controller or the core.
 * Late callbacks test a weak reference to alive_, and the destructor takes this object's services
 * back out of the page hubs before its members go.
 */
#include "shell/app_runtime.hpp"

#include "panel/discovery.hpp"
#include "panel/discovery_dialog_qml.hpp"
#include "panel/more_qml.hpp"
#include "panel/session.hpp"
#include "panel/store.hpp"
#include "panel/sync.hpp"
#include "panel/sync_install.hpp"
#include "panel/home_qml.hpp"
#include "pages/nodes/nodes_model.hpp"

#include "pages/actions/page_actions.hpp"
#include "pages/connections/page_services.hpp"
#include "pages/profiles/page_services.hpp"
#include "pages/proxies/proxies_model.hpp"
#include "profiles/backup.hpp"
#include "settings/settings_qml.hpp"

#include "shell/desktop_integration.hpp"
#include "shell/page_actions_host.hpp"
#include "shell/settings_tools_host.hpp"

#include "core/http_proxy.hpp"
#include "core/http_service.hpp"
#include "database/database.hpp"
#include "foundation/app_info.hpp"
#include "foundation/logging.hpp"
#include "foundation/paths.hpp"
#include "l10n/l10n_delegate.hpp"
#include "pages/editor/editor_qml.hpp"
#include "shell/app_entry.hpp"
#include "shell/desktop_integration.hpp"
#include "shell/image_download.hpp"
#include "shell/launch_log.hpp"
#include "state/families.hpp"
#include "state/group_providers.hpp"
#include "state/layout.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"
#include "widgets/global_state.hpp"
#include "widgets/routes_host.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QFileDialog>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

namespace tarvix::shell {

namespace fs = std::filesystem;
namespace f = foundation;
using namespace std::chrono_literals;

namespace {

// The length is passed explicitly because a string_view need not end in a null byte.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Wall-clock time since the epoch, not a steady clock: initialStartDecision compares it with the
// global start time, which is on the same scale.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// An empty text is dropped. The text goes to the window only when the messageArea callback is set
// and reports an area; before that, or without one, it ends up in the log, so a message raised
// early in start-up still leaves a trace.
void QmlNotices::notifyMessage(std::string_view text) {
  if (text.empty()) return;
  if (global_.messageArea && global_.messageArea()) global_.notifyMessage(text);
  else logger_.info("[window] message: " + std::string(text));
}
// Takes the same route as notifyMessage, so the same fallback to the log applies.
void QmlNotices::showMessage(std::string_view text) { notifyMessage(text); }
// Shown without a cancel button, and the answer is discarded: the caller goes on at once and does
// not learn when the dialog closes.
void QmlNotices::showMessageDialog(std::string_view title, std::string_view text) {
  (void)shell::showMessageDialog(window_, std::string(title), std::string(text), false);
}

// Returns an awaitable answer: true only when the dialog reports true. A dialog closed without a
// result counts as false, and so does one that could not be opened, so a caller cannot tell a
// refusal from a missing window.
core::Completion<bool> showMessageDialog(QQuickWindow* window, const std::string& title, const std::string& text,
                                         bool cancelButton) {
  // The callback captures a copy of this completion and completes it later, when this function has
  // long returned.
  core::Completion<bool> answer;
  QQmlEngine* engine = window ? qmlEngine(window) : nullptr;
  const bool shown = engine && widgets::openMessageDialog(*engine, q(title), q(text), cancelButton,
                                                          [answer](std::optional<bool> result) mutable {
                                                            answer.complete(result.value_or(false));
                                                          });
  // With no window, no engine or no navigator the callback will not come, so the completion is
  // answered here; otherwise a coroutine awaiting it, such as preferencesCheck, would hang.
  if (!shown) {
    f::AppLogger::instance().warn("[window] no root navigator for the message dialog \"" + title + "\"");
    answer.complete(false);
  }
  return answer;
}

LiveCoreSettings::LiveCoreSettings(state::Container& container, core::CoreController& controller,
                                   core::AppController& app, core::Notices& notices)
    : container_(container), controller_(controller), app_(app), notices_(notices) {}

// Joins a burst of parameter changes into one push. Before the app is initialised nothing is
// scheduled. The parameters are not captured here: pushCoreConfigUpdate reads them when the
// debounce fires, so the push carries the latest values.
void LiveCoreSettings::scheduleCoreConfigUpdate() {
  if (!app_.initialised()) return;
  // The debouncer belongs to the controller and may still hold the call when this object is gone;
  // the weak pointer expires with alive_, and the callback then does nothing.
  std::weak_ptr<bool> alive = alive_;
  controller_.debouncer().debounce(f::FunctionTag::updateConfig, [this, alive] {
    if (!alive.expired()) core::detach(pushCoreConfigUpdate());
  });
}

namespace {
// The editor's "Import from URL": the HTTP service's bounded text fetch.
QCoro::Task<void> fetchEditorText(std::string url, std::function<void(pages::editor::TextFetchResult)> done) {
  // The url is a by-value parameter, so it lives in the coroutine frame and the caller's string
  // may go during the fetch. On either outcome done is called once, with the error or with the
  // text.
  auto got = co_await core::getTextResponseForUrl(std::move(url));
  if (!got.ok()) {
    done(got.error());
    co_return;
  }
  done(std::optional<std::string>(std::move(got.value().text)));
}
}  // namespace

// Sends the current parameters to a connected core. If the core is not connected it ends silently.
// The tun rights are settled first, because the value sent for tun depends on their outcome.
QCoro::Task<void> LiveCoreSettings::pushCoreConfigUpdate() {
  if (container_.read(state::coreStatusProvider) != f::CoreStatus::connected) co_return;
  f::UpdateParams params = container_.read(state::updateParamsProvider);
  auto authorising = profiles::authorizeTun(app_.tunServices(), params.tun.enable);
  auto authorised = co_await std::move(authorising);
  // An error: rights were just obtained and the restart applies it all.
  if (authorised.type == f::ResultType::error) co_return;
  // Read after the authorisation, which may have changed it. If the setting asks for tun but
  // realTunEnableProvider says false, the core gets tun.enable = false, while the other parameters
  // go out as they were read.
  const bool realTun = container_.read(state::realTunEnableProvider);
  f::UpdateParams sent = params.with(&f::UpdateParams::tun, params.tun.with(&f::Tun::enable, realTun));
  // Counted before the answer is awaited, so a push that fails is counted too.
  ++pushes_;
  auto updating = controller_.updateConfig(sent);
  auto answer = co_await std::move(updating);
  // Two kinds of failure meet here: an answer that arrived with a non-empty text, and a call that
  // gave no answer. An empty text means success; anything else is logged and shown to the user.
  std::string failure = answer ? *answer : answer.error().Message();
  if (!failure.empty()) {
    f::appLog(failure, f::LogLevel::warning);
    notices_.showMessage(failure);
  }
}

// The order of construction matters: later parts take references to earlier ones. Callbacks given
// to the parts built before app_ test it for null, since they could be called while it does not
// exist yet.
AppRuntime::AppRuntime(AppRuntimeParts parts)
    : p_(std::move(parts)),
      notices_(p_.logger, p_.global, p_.window),
      coreServices_{p_.container, p_.logger, notices_, platformErrorHook(), p_.secrets, deviceKey_,
                    f::AppPaths::instance()},
      serviceManager_(p_.scheduler) {
  controller_ = std::make_unique<core::CoreController>(coreServices_, serviceManager_);
  // The key is looked up when the codec asks for it, not when the codec is built. The key already
  // held in deviceKey_ wins; only without one is the controller asked to load it.
  codec_ = std::make_unique<profiles::DataCodec>([this]() -> std::optional<profiles::DataCodec::Key> {
    if (auto k = deviceKey_.key()) return *k;
    return controller_->loadDeviceDataKey();
  });
  // Subscriptions and group icons leave the same way.
  profiles::ProxyRule proxyRule = [this](std::string_view host) {
    // Evaluated per request, so a started or stopped proxy and a changed port take effect without
    // rebuilding the fetcher. Until the app controller exists there is no proxy state, and
    // requests go out directly.
    auto state = app_ ? app_->proxyState() : nullptr;
    if (!state) return std::string("DIRECT");
    return core::buildCoreProxyRule(host, state->started, state->mixedPort, core::PanelDirectHosts::instance());
  };
  // The download client's agent: "global-ua", else the app's own.
  profiles::UserAgent userAgent = [] { return core::HttpService::instance().downloadUserAgent(); };
  // TARVIX_TEST_DOWNLOAD_IDLE_MS: the GUI tests' stalled server fails in
  // seconds rather than after the 30 s a user's slow link is given.
  profiles::DownloadLimits limits;
  // idleSet becomes true only when the variable holds an integer. So "1500" gives a limit of 1500
  // ms, while "abc", "0" and "-5" leave the default in place.
  bool idleSet = false;
  const int idleMs = qEnvironmentVariableIntValue("TARVIX_TEST_DOWNLOAD_IDLE_MS", &idleSet);
  if (idleSet && idleMs > 0) limits.idleTimeout = std::chrono::milliseconds(idleMs);
  // Takes the proxy rule and user agent by copy; the same two are then passed to the image cache,
  // so both kinds of download follow one rule.
  fetcher_ = std::make_unique<profiles::QtHttpFetcher>(proxyRule, userAgent, limits);
  installAppImageCache(proxyRule, userAgent);
  // Profiles comes before the app controller, which needs a reference to it. The two callbacks
  // back into app_ therefore check it at call time.
  profiles_ = std::make_unique<profiles::Profiles>(profiles::ProfileServices{
      p_.container, *controller_, *codec_, f::AppPaths::instance(), p_.logger, *fetcher_, &p_.database,
      [this] {
        // A profile change asks for a debounced apply, so several changes in a row do not each set
        // the core up.
        if (app_) app_->applyProfileDebounced();
      },
      [this] {
        if (app_) core::detach(app_->updateStatus(false));
      },
      [this](const krav::Error& e) { platformErrorHook().report("profiles", e); }});
  app_ = std::make_unique<core::AppController>(core::AppControllerServices{
      .core = coreServices_,
      .controller = *controller_,
      .codec = *codec_,
      .profiles = *profiles_,
      .global = p_.global,
      .installer = nullptr,
      .defaultUA = std::string(f::kAppDisplayName),
      .panelBaseHost = [] { return std::string(); },
      .isForeground = [this] { return p_.window && p_.window->isActive(); },
      .saveConfig = [this](const f::Config& c) { (void)state::storeConfig(p_.prefs, p_.secrets, c); }});
  // Runs only now because it stores the raw pointers of the profiles, controller, app controller
  // and codec; called before app_ was made, it would hand the page a null pointer.
  installProfilesPages();
  // The login page's sign-in: the token, the panel's profile and sign-out
  // over this run's stores; the next login starts on the connect page.
  panel::installSignIn(panel::SignInWiring{
      .container = p_.container,
      .prefs = p_.prefs,
      .secrets = p_.secrets,
      .profiles = *profiles_,
      .proxyRunning = [this] { return app_ && app_->proxyState() && app_->proxyState()->started; },
      .stopRunning = [this]() -> QCoro::Task<void> {
        // Awaited, so the stop has finished before the coroutine that called it goes on.
        if (app_) co_await app_->updateStatus(false);
      },
      .showConnectPage = [this] { p_.container.notifier(state::currentPageLabelProvider).setState(f::PageLabel::panel); }});
  // The account's subscription kept in step; the brand check before it.
  panel::installPanelSync(panel::SyncWiring{
      .container = p_.container,
      .prefs = p_.prefs,
      .secrets = p_.secrets,
      .profiles = *profiles_,
      .codec = *codec_,
      .window = p_.window,
      .attached = [this] { return app_ && app_->attached(); },
      .guardedRun = [this](std::function<QCoro::Task<krav::Status>()> task) -> QCoro::Task<bool> {
        // Runs the sync task through the app controller's guarded run under the profiles loading
        // tag and a localised label, and passes its bool back to the sync.
        auto run = app_->controllerSafeRun(std::move(task), f::LoadingTag::profiles,
                                           l10n::appL10n().panelSyncSubscription().toStdString());
        co_return co_await std::move(run);
      }});
  // The store's sync after a visit: the watcher armed when the browser
  // store opens, and the one silent sync of the re-sync flag.
  {
    // Takes a copy of the store services already set, replaces two hooks and puts the whole back;
    // building a fresh object instead would lose the other hooks.
    panel::StoreServices store = panel::storeServices();
    store.armStoreReturn = [] {
      if (auto* sync = panel::PanelSync::current()) sync->armStoreReturn();
    };
    store.panelSync = []() -> QCoro::Task<void> {
      // The first argument asks for a sync without toasts, as in installPanelHome, where it is
      // passed as !showToasts. With no panel sync present the coroutine ends at once.
      if (auto* sync = panel::PanelSync::current()) co_await sync->syncNow(true, false);
    };
    panel::setStoreServices(std::move(store));
  }
  // Brand services are made on demand from this run's stores. The callback handed along clears the
  // auth token in the container, so whatever listens to the token sees the user as signed out.
  panel_.setBrandServices([this]() -> std::optional<panel::BrandServices> {
    return panel::brandServicesOf(p_.prefs, p_.secrets, &p_.database, [this] {
      p_.container.notifier(state::authTokenProvider).setState(std::optional<std::string>());
    });
  });
  // The "More" page, About and the run log: the panel caches, this run's
  // log file and its export dialog.
  panel::setDefaultMoreServices(panel::MoreServices{
      .prefs = &p_.prefs,
      .logger = &p_.logger,
      .saveDialog = [](std::string_view name) -> std::optional<std::string> {
        // Offered in the downloads folder under the suggested name.
        const QString start = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + QLatin1Char('/') +
                              QString::fromUtf8(name.data(), qsizetype(name.size()));
        // The dialog blocks until it is closed and returns an empty string when cancelled; that is
        // turned into nullopt so the caller can tell a cancel from a path.
        const QString path = QFileDialog::getSaveFileName(nullptr, QString(), start);
        if (path.isEmpty()) return std::nullopt;
        return path.toStdString();
      }});
  // The page actions need a QML engine. Without a window, or with one that has no engine, the
  // pointer stays null, and the reset in the destructor is then a no-op.
  if (QQmlEngine* engine = p_.window ? qmlEngine(p_.window) : nullptr)
    logsPageActions_ = std::make_unique<PageActionsHost>(p_.container, *controller_, *app_, *engine);
  settingsTools_ = std::make_unique<SettingsToolsHost>(SettingsToolsWiring{
      .container = p_.container, .controller = *controller_, .prefs = p_.prefs, .secrets = p_.secrets,
      .exitApp = [this] { core::detach(exitApp()); }});

  // The HTTP service is a process-wide instance, so the destructor attaches an empty context
  // again. The user agent is read from the container on each request for it, so a changed setting
  // needs no new attach.
  core::HttpService::instance().attach(core::HttpServiceContext{
      .proxy = app_->proxyState(),
      .globalUa = [this] { return p_.container.read(state::patchVortaConfigProvider).globalUa; }});
  pages::editor::EditorController::setTextFetcher(
      [](const std::string& url, std::function<void(pages::editor::TextFetchResult)> done) {
        // The detached coroutine outlives this call, so it gets its own copy of the url; a
        // reference to the editor's string could dangle at the first suspension.
        core::detach(fetchEditorText(url, std::move(done)));
      });

  // These four use the controller, app controller or profiles built above, so they cannot move
  // further up.
  installConnectionsPages();
  installProxiesPage();
  installPanelHome();
  installBackupPage();

  // getenv returns null for an unset variable, and a string must not be built from null; the
  // conditional passes an empty text in that case.
  proxyPlatform_ = std::make_unique<DesktopProxyPlatform>(
      (fs::path(p_.home) / "system-proxy.json").string(),
      detectDesktop(std::getenv("XDG_CURRENT_DESKTOP") ? std::getenv("XDG_CURRENT_DESKTOP") : ""));
  // The control keeps working on the platform object made just before it; SystemProxyHost and the
  // exit flow then both go through this one control.
  proxyControl_ = std::make_unique<SystemProxyControl>(*proxyPlatform_, p_.scheduler);

  // Made before the window, which takes a reference to it. It shares the controller's throttler.
  renderPause_ = std::make_unique<RenderPauseController>(p_.window, controller_->throttler());
  appWindow_ = std::make_unique<AppWindow>(
      p_.window, *renderPause_,
      AppWindowHooks{.isExiting = [] { return isExiting(); },
                     .backBlocked = [this] { return p_.container.read(state::backBlockProvider); },
                     .saveConfig = [this] { (void)state::storeConfig(p_.prefs, p_.secrets, app_->readConfig()); },
                     .trayAvailable =
                         [this] {
                           // Asked afresh on each call, because a tray host can appear or vanish
                           // while the app runs. trayWarned_ keeps the warning to one per run,
                           // however often the window is closed.
                           if (AppTray::hostAvailable()) return true;
                           if (!trayWarned_) {
                             trayWarned_ = true;
                             p_.logger.warn("[tray] no tray host on this desktop: the window is minimised instead of "
                                            "hidden");
                           }
                           return false;
                         },
                     .onMinimize = [this] { app_->savePreferencesDebounced(); }});

  // The menu's exit goes through exitApp, like a termination signal and the settings page, so the
  // shutdown steps are the same whichever way the user leaves.
  tray_ = std::make_unique<AppTray>(TrayActions{
      .show = [this] { appWindow_->show(); },
      .exit = [this] { core::detach(exitApp()); },
      .afterMenuClick =
          [this] {
            renderPause_->resumeRendering();
            renderPause_->scheduleRenderPause();
          }});

  // Only the steps are given here; ExitFlow decides when each runs. The callbacks look members up
  // at call time.
  exitFlow_ = std::make_unique<ExitFlow>(ExitSteps{
      .stopSystemProxy = [this] { return proxyControl_->stopProxyForExit(); },
      .destroyTray = [this] { tray_->destroy(); },
      .shutdownCore = [this]() -> QCoro::Task<void> {
        // Awaited, so the step is not done until the connector has shut down.
        auto down = controller_->launcher().shutdownConnector();
        co_await std::move(down);
      },
      .closeWindow =
          [this] {
            // Hiding gives an immediate visible end; exit(0) then only asks the event loop to
            // stop, and the process ends after control has returned to it.
            if (p_.window) p_.window->hide();
            QCoreApplication::exit(0);
          },
      .fallback = [] { endProcessNow(); },
      .markExiting = [this] { app_->setExiting(); }});
  // Created after exitFlow_, since exitApp dereferences it.
  termination_ = std::make_unique<TerminationWatch>([this] { core::detach(exitApp()); });

  // The root's state hosts, outside in: window, tray, system proxy, the
  // listeners, connectivity.
  trayHost_ = std::make_unique<TrayHost>(p_.container, *tray_, p_.logger);
  // The hosts link the container's state to the objects made above, so the tray, the proxy control
  // and the logger must exist by now.
  proxyHost_ = std::make_unique<SystemProxyHost>(p_.container, *proxyControl_, p_.logger);
  ipManager_ = std::make_unique<QNetworkAccessManager>();
  // Done before the manager is handed to the network detection, so that its IP lookups go through
  // the app's own proxy state from the first request on.
  core::CoreProxyFactory::equip(*ipManager_, app_->proxyState());
  detection_ = std::make_unique<NetworkDetection>(
      p_.container, *ipManager_, appIpLookupOptions(qEnvironmentVariable("TARVIX_TEST_IP_SERVICES").toStdString()));
  live_ = std::make_unique<LiveCoreSettings>(p_.container, *controller_, *app_, notices_);
  // After detection_ and live_: the listeners dereference both without a null check, and a state
  // change may call them from here on.
  registerListeners();
  connectivity_ = std::make_unique<ConnectivityHandler>(p_.container, p_.scheduler);
  connectivityListener_ = std::make_unique<ConnectivityListener>(*connectivity_);
}

// Builds the backup service and publishes it to the settings hub. The runtime owns backups_ and
// the hub only borrows it, together with the notices, which is why the destructor sets both
// pointers back to null.
void AppRuntime::installBackupPage() {
  backups_ = std::make_unique<profiles::Backups>(profiles::BackupServices{
      .container = p_.container,
      .paths = f::AppPaths::instance(),
      .database = p_.database,
      .logger = p_.logger,
      .codec = codec_.get(),
      .readStoredVersion = profiles::storedVersionReader(p_.prefs),
      .migrateLegacyConfig = profiles::legacyMigrationFromState(),
      .redownload = profiles::redownloadThrough(*profiles_, p_.logger),
      .limits = {}});
  auto& hub = settings::SettingsHub::instance();
  hub.backups = backups_.get();
  hub.notices = &notices_;
  hub.openDialog = []() -> std::optional<std::string> {
    const QString path = QFileDialog::getOpenFileName(nullptr);
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  };
  hub.saveDialog = [](std::string_view name) -> std::optional<std::string> {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    const QString path = QFileDialog::getSaveFileName(
        nullptr, QString(), dir + QLatin1Char('/') + QString::fromUtf8(name.data(), qsizetype(name.size())));
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  };
}

// Creates the page actions, which own the work, and fills the hub's service table with thin
// callbacks to them. The hub serves both sides: it is the actions' user interface and the place
// where the pages find their services.
void AppRuntime::installConnectionsPages() {
  auto& hub = pages::connections::PagesHub::instance();
  pageActions_ = std::make_unique<pages::actions::PageActions>(pages::actions::ActionServices{
      .container = p_.container,
      .controller = *controller_,
      .app = *app_,
      .paths = f::AppPaths::instance(),
      .ui = hub,
      .openDialog = []() -> std::optional<std::string> {
        const QString path = QFileDialog::getOpenFileName(nullptr);
        if (path.isEmpty()) return std::nullopt;
        return path.toStdString();
      },
      .saveDialog = [](std::string_view name) -> std::optional<std::string> {
        // The suggested name is passed alone, without a folder, unlike the log and backup dialogs,
        // which start in the downloads folder.
        const QString path = QFileDialog::getSaveFileName(nullptr, QString(), QString::fromUtf8(name.data(), qsizetype(name.size())));
        if (path.isEmpty()) return std::nullopt;
        return path.toStdString();
      }});
  auto s = std::make_shared<pages::connections::ConnectionsPageServices>();
  // The callbacks capture this plain pointer instead of the runtime. It stays valid because
  // pageActions_ owns the object and the destructor uninstalls the hub before members are
  // destroyed.
  auto* actions = pageActions_.get();
  s->container = &p_.container;
  s->scheduler = &p_.scheduler;
  s->throttler = &controller_->throttler();
  s->refresh = [actions](pages::actions::ConnectionsPage page) { return actions->refreshConnections(std::move(page)); };
  s->close = [actions](pages::actions::ConnectionsPage page, std::string id) {
    return actions->closeConnectionAndRefresh(std::move(page), std::move(id));
  };
  s->closeAll = [actions](pages::actions::ConnectionsPage page) { return actions->closeAllConnections(std::move(page)); };
  s->syncProvider = [actions](f::ExternalProvider p) { return actions->syncProvider(std::move(p)); };
  s->uploadProvider = [actions](f::ExternalProvider p) { return actions->uploadProvider(std::move(p)); };
  s->updateAllProviders = [actions] { return actions->updateAllProviders(); };
  s->reportError = [this](const std::string& text) { p_.logger.error("[pages] " + text); };
  hub.install(std::move(s));
}

// The GUI tests reach pages that no bar item opens yet (the providers page
// comes from the proxies page's menu, the panel's pages from its menus)
// through TARVIX_TEST_OPEN_PAGE: one of the app's own page files, opened as
// a page once start-up is complete.
void AppRuntime::openTestPage() {
  const QString url = qEnvironmentVariable("TARVIX_TEST_OPEN_PAGE");
  if (url.isEmpty()) return;
  QQmlEngine* engine = p_.window ? qmlEngine(p_.window) : nullptr;
  // Only the two page folders are accepted. The test for ".." is needed besides the prefix: a url
  // such as qrc:/qt/qml/Tarvix/Pages/../Other.qml starts correctly but leaves the folder.
  const bool known = url.startsWith(QLatin1String("qrc:/qt/qml/Tarvix/Pages/")) ||
                     url.startsWith(QLatin1String("qrc:/qt/qml/Tarvix/Panel/"));
  if (!engine || !known || url.contains(QLatin1String(".."))) {
    p_.logger.warn("[window] test page refused: " + url.toStdString());
    return;
  }
  QQmlComponent opener(engine);
  // The url reaches the small opener object as a property and is not pasted into its source, so
  // quotes in it cannot change the QML. A page is first created with sheetType "page"; if that
  // yields null, it is created again without initial properties.
  opener.setData(QStringLiteral("import QtQuick\nimport Tarvix.Widgets\nQtObject {\n"
                                "  property string url\n"
                                "  function open() { return Routes.openPage(function () {\n"
                                "    const c = Qt.createComponent(url)\n"
                                "    if (c.status !== Component.Ready) throw new Error(c.errorString())\n"
                                "    return c.createObject(null, { sheetType: \"page\" }) || c.createObject(null) }, null) }\n"
                                "}\n")
                     .toUtf8(),
                 QUrl());
  QObject* made = opener.create();
  if (!made) {
    p_.logger.warn("[window] test page opener: " + opener.errorString().toStdString());
    return;
  }
  // The window becomes the parent and so deletes the opener with itself. The url must be set
  // before open is invoked, because open reads it.
  made->setParent(p_.window);
  made->setProperty("url", url);
  QMetaObject::invokeMethod(made, "open");
  p_.logger.info("[window] test page opened: " + url.toStdString());
}

// Fills the proxies page's service table. Its delay tests and selection are built from the
// container and the app controller; group choices are written to the current profile through the
// app controller.
void AppRuntime::installProxiesPage() {
  namespace px = pages::proxies;
  auto s = std::make_shared<px::ProxiesPageServices>();
  s->container = &p_.container;
  s->scheduler = &p_.scheduler;
  s->delays = px::delayTestServicesOf(p_.container, *controller_, *app_);
  s->select = px::selectServicesOf(p_.container, *app_,
                                   [this](const std::string& text) { notices_.notifyMessage(text); },
                                   l10n::appL10n().notSelectedTip().toStdString());
  s->updateCurrentGroupName = [this](const std::string& name) { app_->updateCurrentGroupName(name); };
  s->updateCurrentUnfoldSet = [this](const f::OrderedSet<std::string>& set) {
    // Reads the current profile, changes only its set of unfolded groups and stores it back. With
    // no current profile the change is dropped.
    auto profile = app_->readCurrentProfile();
    if (!profile) return;
    profile->unfoldSet = set;
    app_->putProfile(*profile);
  };
  px::ProxiesPageHub::instance().install(std::move(s));
}

// The panel's connect and account pages and the node list, over the panel
// sync's plan status, status refresh and syncs.
void AppRuntime::installPanelHome() {
  auto home = std::make_shared<panel::PanelHomeServices>();
  home->container = &p_.container;
  home->scheduler = &p_.scheduler;
  home->prefs = &p_.prefs;
  home->secrets = &p_.secrets;
  home->updateStatus = [this](bool start, bool isInit) -> QCoro::Task<void> {
    // The service table is shared with the pages, so this guards a call made while there is no app
    // controller.
    if (!app_) co_return;
    auto updating = app_->updateStatus(start, isInit);
    co_await std::move(updating);
  };
  home->signOut = []() -> QCoro::Task<krav::Status> {
    auto* session = panel::PanelSession::current();
    // Signing out without a session is reported as an error, unlike the sync callbacks below,
    // which answer false or noPlan when there is nothing to ask.
    if (!session) co_return krav::Error::New("no panel session");
    auto signingOut = session->signOut();
    auto done = co_await std::move(signingOut);
    co_return done;
  };
  // The pages' syncs and plan status are the panel sync's.
  auto statusOf = [](panel::SubscriptionStatus st) {
    // Maps the panel's status to the app's own enum by name, not by number, so the two may be
    // ordered differently. noPlan and an unlisted value both fall through to the return below.
    switch (st) {
      case panel::SubscriptionStatus::active: return f::SubscriptionStatus::active;
      case panel::SubscriptionStatus::expired: return f::SubscriptionStatus::expired;
      case panel::SubscriptionStatus::noTraffic: return f::SubscriptionStatus::noTraffic;
      case panel::SubscriptionStatus::noPlan: break;
    }
    return f::SubscriptionStatus::noPlan;
  };
  home->planStatus = [statusOf] {
    // The current sync is looked up at each call and not captured, so the pages cope with its
    // absence and with a replacement.
    auto* sync = panel::PanelSync::current();
    return sync ? statusOf(sync->currentStatus()) : f::SubscriptionStatus::noPlan;
  };
  home->refreshStatusOnly = [statusOf]() -> QCoro::Task<f::SubscriptionStatus> {
    auto* sync = panel::PanelSync::current();
    if (!sync) co_return f::SubscriptionStatus::noPlan;
    auto refreshing = sync->refreshStatusOnly();
    const auto st = co_await std::move(refreshing);
    co_return statusOf(st);
  };
  home->panelSync = [](bool showToasts) -> QCoro::Task<bool> {
    auto* sync = panel::PanelSync::current();
    if (!sync) co_return false;
    // showToasts is inverted on the way: a page that passes false gets syncNow(true, false), a
    // silent sync.
    auto syncing = sync->syncNow(!showToasts, false);
    const auto out = co_await std::move(syncing);
    // Only the outcome "synced" counts as true; the other outcomes become false, and the page does
    // not learn which one it was.
    co_return out.kind == panel::SyncOutcome::Kind::synced;
  };
  home->armStoreReturn = [] {
    if (auto* sync = panel::PanelSync::current()) sync->armStoreReturn();
  };
  panel::PanelHomeHub::instance().install(home);

  namespace nd = pages::nodes;
  // The node list gets its own table with its own delay test services, though both tables work on
  // the same container, controller and app controller.
  auto s = std::make_shared<nd::NodeListServices>();
  s->container = &p_.container;
  s->scheduler = &p_.scheduler;
  s->delays = pages::proxies::delayTestServicesOf(p_.container, *controller_, *app_);
  s->sync.panelSyncNow = [](bool force) -> QCoro::Task<bool> {
    auto* sync = panel::PanelSync::current();
    if (!sync) co_return false;
    auto syncing = sync->panelSyncNow(force);
    const bool ok = co_await std::move(syncing);
    co_return ok;
  };
  s->sync.isStart = [this] { return p_.container.read(state::isStartProvider); };
  s->sync.restartCore = [this](bool restoreStart) -> QCoro::Task<krav::Status> {
    auto restarting = app_->restartCore(restoreStart);
    auto done = co_await std::move(restarting);
    co_return done;
  };
  s->updateCurrentSelectedMap = [this](const std::string& g, const std::string& p) {
    app_->updateCurrentSelectedMap(g, p);
  };
  s->scheduleChangeProxy = [this](const std::string& g, const std::string& p) { app_->scheduleChangeProxy(g, p); };
  s->updateCurrentGroupName = [this](const std::string& g) { app_->updateCurrentGroupName(g); };
  s->incrementCheckIpNum = [this] { app_->incrementCheckIpNum(); };
  s->exitCountry = [this](std::string name) { return controller_->getProxyExitCountry(std::move(name)); };
  nd::NodeListHub::instance().install(std::move(s));
}

// The page receives raw pointers to objects this runtime owns. They must not be used after the
// destructor's uninstall, and this must run after those objects were made.
void AppRuntime::installProfilesPages() {
  auto s = std::make_shared<pages::profiles::ProfilesPageServices>();
  s->profiles = profiles_.get();
  s->core = controller_.get();
  s->app = app_.get();
  s->codec = codec_.get();
  s->paths = &f::AppPaths::instance();
  s->controllerSafeRun = [this](std::function<QCoro::Task<krav::Status>()> task,
                                std::optional<f::LoadingTag> loading) {
    // Forwards the loading tag but no label, unlike the guarded run given to the panel sync.
    return app_->controllerSafeRun(std::move(task), loading);
  };
  s->realConfig = [this](std::int64_t id) { return app_->getProfileRealConfig(id); };
  s->openDialog = []() -> std::optional<std::string> {
    const QString path = QFileDialog::getOpenFileName(
        nullptr, QString(), QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  };
  s->notifyMessage = [this](const std::string& text) { notices_.notifyMessage(text); };
  s->showTipDialog = [this](const std::string& text) { notices_.showMessageDialog("", text); };
  pages::profiles::ProfilesPageHub::instance().install(std::move(s));
}

// The hubs are process-wide and outlive this object, so their pointers and callbacks into it are
// removed first, while its members are still whole. Members are destroyed only after this body.
AppRuntime::~AppRuntime() {
  *alive_ = false;
  {
    auto& hub = settings::SettingsHub::instance();
    hub.backups = nullptr;
    hub.notices = nullptr;
    hub.saveDialog = {};
    hub.openDialog = {};
  }
  pages::connections::PagesHub::instance().uninstall();
  pages::profiles::ProfilesPageHub::instance().uninstall();
  pages::proxies::ProxiesPageHub::instance().uninstall();
  pages::nodes::NodeListHub::instance().uninstall();
  panel::PanelHomeHub::instance().uninstall();
  // These two hold references to the controller, among other parts, so they are destroyed here
  // explicitly and do not depend on the order in which members are declared.
  logsPageActions_.reset();
  settingsTools_.reset();
  // Its downloads ask this runtime for the proxy rule.
  widgets::ImageFileCache::setApp(nullptr);
  // An empty context drops the proxy state and the user agent callback, which captures this.
  core::HttpService::instance().attach({});
  // Zero means that no timer is pending: it was not armed yet, or it has fired and its pass is
  // still running.
  if (autoUpdateTimer_) p_.scheduler.cancelTimer(autoUpdateTimer_);
  // Ends the subscriptions before members are destroyed; a state change during teardown would
  // otherwise call listeners that use app_ or live_.
  subs_.clear();
}

// The autostart entry made to match the setting; a failure is logged, the
// start goes on.
void AppRuntime::applyLaunchAtLogin(bool wanted) {
  // Finding the executable can fail as well as writing the entry. Both errors are folded into one
  // status, so a single warning covers them.
  auto exe = launcherExecutable(runningExecutable(), (std::filesystem::path(p_.home) / "bin").string());
  krav::Status done = exe ? LaunchAtLogin(std::string(f::kAppDisplayName), *exe, XdgFolders::fromEnvironment())
                                .apply(wanted)
                          : krav::Status(exe.error());
  if (!done) p_.logger.warn("[autoLaunch] update launch at login failed: " + done.error().Message());
}

// The one way out shared by the tray menu, the settings tools, the termination watch and
// preferencesCheck.
QCoro::Task<void> AppRuntime::exitApp() {
  auto flow = exitFlow_->exitApp();
  co_await std::move(flow);
}

// Connects container state to actions. Subscriptions are kept in subs_, which the destructor
// clears. A debounced call can remain in the debouncer after its subscription has ended, hence the
// extra weak pointer in those listeners.
void AppRuntime::registerListeners() {
  auto& c = p_.container;
  auto& debouncer = controller_->debouncer();
  std::weak_ptr<bool> alive = alive_;
  // AppStateListener.
  subs_.push_back(c.listen(state::checkIpProvider,
                           state::Listener<f::VM3<bool, std::int64_t, bool>>(
                               [this, &debouncer, alive](const auto&, const f::VM3<bool, std::int64_t, bool>& v) {
                                 // Both flags must be true; the number between them only has to
                                 // change. So (true, 4, true) to (true, 5, true) asks for a check,
                                 // and (false, 5, true) does not. A burst with gaps under 300 ms
                                 // gives one check.
                                 if (!v.a || !v.c) return;
                                 debouncer.debounce(
                                     f::FunctionTag::checkIp,
                                     [this, alive] {
                                       if (!alive.expired()) core::detach(detection_->checkIp());
                                     },
                                     300ms);
                               })));
  subs_.push_back(c.listen(state::configProvider, state::Listener<f::Config>([this](const auto&, const f::Config&) {
                             app_->savePreferencesDebounced();
                           })));
  subs_.push_back(c.listen(state::needUpdateGroupsProvider,
                           state::Listener<f::VM3<bool, std::int64_t, f::ProxiesSortType>>(
                               [this](const auto&, const auto&) { app_->scheduleUpdateGroups(); })));
  // CoreStateListener.
  subs_.push_back(c.listen(
      state::currentSetupStateProvider.select([](const std::optional<f::SetupState>& s) {
        return s ? s->profileId : std::optional<std::int64_t>();
      }),
      state::Listener<std::optional<std::int64_t>>([this](const auto& prev, const std::optional<std::int64_t>& next) {
        // A change from profile 3 to 3 is ignored, 3 to 4 or 3 to none goes on. With no previous
        // value the comparison is skipped.
        if (prev && *prev == next) return;
        // During start-up initialStartDecision sets the profile up itself; a switch seen before
        // both flags are set must not start a second set-up beside it.
        if (!app_->initialised() || !p_.container.read(state::initProvider)) return;
        // Delays, logs and requests belong to the profile just left, so they are emptied along
        // with the forced apply. The two lists start again with room for 500 entries.
        p_.container.notifier(state::delayDataSourceProvider).setState({});
        core::detach(app_->applyProfile(core::ApplyOptions{.force = true}));
        p_.container.notifier(state::logsProvider).setState(f::BoundedList<f::Log>(500));
        p_.container.notifier(state::requestsProvider).setState(f::BoundedList<f::TrackerInfo>(500));
      })));
  // Any other change of the setup state (the DNS block, the override, the
  // added rules, the script) asks for a set-up once its burst settles;
  // needsSetup then decides. A new profile is the forced apply above.
  subs_.push_back(c.listen(
      state::currentSetupStateProvider,
      state::Listener<std::optional<f::SetupState>>([this](const auto& prev, const std::optional<f::SetupState>& next) {
        // Lets through only a changed state of the same profile. Profile 3 with another script
        // goes on; 3 to 4 is left to the listener above; equal states, and a missing state on
        // either side, end here. Without the id test a profile switch would be applied twice.
        if (!prev || !*prev || !next || (**prev).profileId != next->profileId || **prev == *next) return;
        if (!app_->initialised() || !p_.container.read(state::initProvider)) return;
        app_->applyProfileDebounced();
      })));
  subs_.push_back(c.listen(state::updateParamsProvider,
                           state::Listener<f::UpdateParams>([this](const auto& prev, const f::UpdateParams& next) {
                             // The provider can report a value equal to the last one; the core is
                             // not bothered with it.
                             if (prev && *prev == next) return;
                             live_->scheduleCoreConfigUpdate();
                           })));
  subs_.push_back(c.listen(
      state::appSettingProvider.select([](const f::AppSettingProps& a) { return a.openLogs; }),
      state::Listener<bool>([this](const auto&, bool on) {
        if (on) core::detach(controller_->startLog());
        else core::detach(controller_->stopLog());
      }),
      true));
  // WindowStateHost: the login entry follows later changes of the setting.
  subs_.push_back(c.listen(
      state::appSettingProvider.select([](const f::AppSettingProps& a) { return a.autoLaunch; }),
      state::Listener<bool>([this, &debouncer, alive](const auto&, bool on) {
        // The value is captured with the call, and the last call of a burst wins: switching on and
        // quickly off again leaves one call with false, and the autostart entry is written once.
        debouncer.debounce(f::FunctionTag::autoLaunch, [this, alive, on] {
          if (!alive.expired()) applyLaunchAtLogin(on);
        });
      })));
  // The cast gives null when the application is not a GUI one, and then no lifecycle is followed.
  // With appWindow_ as context object, Qt drops the connection when the window object is
  // destroyed.
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    QObject::connect(gui, &QGuiApplication::applicationStateChanged, appWindow_.get(),
                     [this](Qt::ApplicationState s) { onLifecycle(s); });
}

// Each change is logged under a short name, and a state that is neither active, inactive nor
// hidden is logged as "paused". Only becoming active leads to further work.
void AppRuntime::onLifecycle(Qt::ApplicationState s) {
  const char* name = s == Qt::ApplicationActive ? "resumed"
                     : s == Qt::ApplicationInactive ? "inactive"
                     : s == Qt::ApplicationHidden   ? "hidden"
                                                    : "paused";
  f::appLog(name);
  if (s != Qt::ApplicationActive) return;
  renderPause_->resumeRendering();
  auto detection = p_.container.read(state::networkDetectionProvider);
  // Asks for a new IP check only when there is no result and none is on its way, so switching
  // between windows does not repeat a lookup that already succeeded.
  if (!detection.ipInfo && !detection.isLoading) app_->incrementCheckIpNum();
  // A resume sync at most once per 30 s; a store visit in the browser ends.
  if (panel::PanelSync* sync = panel::PanelSync::current()) sync->onResumed();
}

QCoro::Task<krav::Status> AppRuntime::preferencesCheck() {
  // Preferences that could be read need no question. Otherwise the user is asked, and the app
  // exits whatever the answer; the answer only decides whether the file is deleted.
  if (p_.prefs.loaded()) co_return krav::Status{};
  auto& l10n = l10n::appL10n();
  auto answer = showMessageDialog(p_.window, l10n.tip().toStdString(), l10n.cacheCorrupt().toStdString(), true);
  bool confirmed = co_await answer;
  if (confirmed) {
    std::error_code ec;
    // With the error code overload a file that cannot be deleted does not throw, and the exit
    // below still takes place.
    fs::remove(p_.prefs.path(), ec);
  }
  auto exiting = exitApp();
  co_await std::move(exiting);
  co_return krav::Status{};
}

// Chooses between doing nothing, only applying the profile and a real start. It reports success on
// each path; the results of the awaited calls are not passed on.
QCoro::Task<krav::Status> AppRuntime::initialStartDecision() {
  if (!p_.global.autoStartPending) {
    f::appLog("init status cancel");
    co_return krav::Status{};
  }
  f::appLog("init status");
  const auto start = p_.global.startTime;
  // A start time in the past means the proxy was already running: with start 1000 and now 5000
  // this is true. No start time, or one not yet reached, gives false.
  const bool running = start && *start < nowMillis();
  // Nothing runs and autoRun is off: the profile is set up so that a later start finds it ready,
  // but the proxy stays stopped. A proxy already running is taken up even with autoRun off.
  if (!running && !p_.container.read(state::appSettingProvider).autoRun) {
    auto applying = app_->applyProfile(core::ApplyOptions{.force = true});
    co_await std::move(applying);
    co_return krav::Status{};
  }
  auto starting = app_->updateStatus(true, true);
  co_await std::move(starting);
  co_return krav::Status{};
}

QCoro::Task<void> AppRuntime::autoUpdateProfilesOnce() {
  std::weak_ptr<bool> alive = alive_;
  // A copy, because the update of one profile suspends and may change the provider's list while
  // this loop is still walking it.
  const auto list = p_.container.read(state::profilesProvider);
  for (const auto& profile : list) {
    // Checked on each round, since the runtime may have gone during the previous update. After
    // that await nothing of this object is used before the check.
    if (alive.expired()) co_return;
    if (!profile.autoUpdate) continue;
    // A profile never updated is due at once. Otherwise last update plus interval must lie
    // strictly before now: updated at 10:00 with an interval of one hour, it is skipped at 10:30
    // and at exactly 11:00, and taken at 11:01.
    if (profile.lastUpdateDate &&
        !(profile.lastUpdateDate->micros() + profile.autoUpdateDuration.count() < f::DateTime::now().micros()))
      continue;
    // Without a url there is nothing to fetch, even if automatic updates are on.
    if (profile.url.empty()) continue;
    // One profile at a time. A failure is logged and the next profile still gets its turn; a
    // failed one is looked at again in the next pass.
    auto updating = profiles_->updateProfile(profile);
    auto st = co_await std::move(updating);
    if (!st) f::appLog("[APP] " + st.error().Message(), f::LogLevel::warning);
  }
}

// Arms one wait, and the pass arms the next, so two timed passes cannot overlap. If a pass takes 5
// minutes, the next begins 25 minutes after it began.
void AppRuntime::armAutoUpdateTimer() {
  std::weak_ptr<bool> alive = alive_;
  // Measured from the end of one pass to the start of the next.
  autoUpdateTimer_ = p_.scheduler.startTimer(20min, [this, alive] {
    if (alive.expired()) return;
    // The timer has fired, so its handle is cleared; the destructor must not cancel a handle that
    // is already spent.
    autoUpdateTimer_ = 0;
    // The runtime and the weak pointer are parameters, not captures. Parameters are copied into
    // the coroutine frame, while captures live in the lambda object, which is destroyed at the end
    // of this statement, before the pass has finished.
    core::detach([](AppRuntime* self, std::weak_ptr<bool> alive) -> QCoro::Task<void> {
      auto pass = self->autoUpdateProfilesOnce();
      co_await std::move(pass);
      // The pass may end after the runtime is gone; only the local weak pointer may be touched
      // before this test.
      if (!alive.expired()) self->armAutoUpdateTimer();
    }(this, alive));
  });
}

void AppRuntime::startAfterFirstFrame() {
  // Further calls do nothing, so the sequence runs once per runtime.
  if (started_) return;
  started_ = true;
  const std::string logs = (fs::path(p_.home) / "logs").string();
  StartupSteps steps{
      .attach = [this] { app_->markAttached(); },
      .applyInitialWindowVisibility =
          [this] {
            // Static, so the choice between shown and hidden is made once per process. A call
            // before the app is attached returns without using it up.
            static bool applied = false;
            if (applied || !app_->attached()) return;
            applied = true;
            if (p_.container.read(state::appSettingProvider).silentLaunch) appWindow_->hide();
            else appWindow_->show();
          },
      .hasNavigator =
          [this] { return p_.window && p_.window->findChild<QObject*>(QStringLiteral("rootNavigator")) != nullptr; },
      .endWithoutNavigator =
          [this] {
            // Waits until the log is written, so that the reason for this early end is not lost
            // when the process exits.
            p_.logger.flush().wait();
            QCoreApplication::exit(0);
          },
      .installFrameworkErrorHook =
          [this] {
            if (p_.attachFrameworkHook) p_.attachFrameworkHook();
          },
      .trimAppLog = [this] { (void)p_.logger.trimIfNeeded(); },
      .reviewStartupLog = [this, logs] { reviewStartupLog(logs, p_.logger, f::DateTime::now(), ::getpid()); },
      .updateTray = [this] { core::detach(trayHost_->updateTray()); },
      .autoUpdateProfilesOnce = [this] { core::detach(autoUpdateProfilesOnce()); },
      .syncLaunchAtLogin = [this] { applyLaunchAtLogin(p_.container.read(state::appSettingProvider).autoLaunch); },
      .preferencesCheck = [this] { return preferencesCheck(); },
      .connectCore = [this]() -> QCoro::Task<krav::Status> {
        // The result of the connection attempt is not looked at and the step reports success;
        // initCore below does hand its status on to the sequence.
        auto connecting = controller_->connectCore();
        co_await std::move(connecting);
        co_return krav::Status{};
      },
      .initCore = [this]() -> QCoro::Task<krav::Status> {
        auto init = controller_->initCore();
        auto st = co_await std::move(init);
        co_return st;
      },
      .initialStartDecision = [this] { return initialStartDecision(); },
      .setInitProvider = [this] { p_.container.notifier(state::initProvider).setState(true); },
      .markInitialised =
          [this] {
            // From here the listeners for profile changes and core parameters may act, as they
            // test this flag. A pending loadedProvider call is cancelled before the groups are
            // updated directly.
            app_->markInitialised();
            controller_->debouncer().cancel(f::FunctionTag::loadedProvider);
            core::detach(app_->updateGroups());
          },
      .onComplete =
          [this] {
            // The periodic updates are armed only here, so the 20 minutes count from a complete
            // start-up and not from launch. The test page comes last, when the rest is in place.
            startupComplete_ = true;
            connectivity_->setStartupComplete();
            p_.logger.info("[window] start-up complete");
            armAutoUpdateTimer();
            openTestPage();
          },
      .showStartupIncomplete =
          [this] {
            auto& l10n = l10n::appL10n();
            (void)showMessageDialog(p_.window, l10n.tip().toStdString(), l10n.startupIncomplete().toStdString(),
                                    false);
          },
      .after3s = [this](std::function<void()> sync) { p_.scheduler.startTimer(3s, std::move(sync)); },
      .onDiscoveryFailed =
          [this, alive = std::weak_ptr<bool>(alive_)] {
            // Discovery can fail late, when the runtime may be gone; the window pointer is read
            // through this, so the check has to come first.
            if (alive.expired()) return;
            panel::showDiscoveryFailedDialog(p_.window,
                                             [] { return panel::PanelDiscovery::instance().rediscoverApiHost(); });
          }};
  // The sequence runs detached and owns the steps from here on. Their callbacks refer to this
  // runtime, and this function returns before the sequence has finished.
  core::detach(runStartupSequence(p_.logger, panel_, std::move(steps)));
}

}  // namespace tarvix::shell
