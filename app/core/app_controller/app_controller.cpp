/*
 * Applies the current profile to the core and starts or stops the proxy around it. An apply
 * request passes an optional needs-setup check, waits for the run before it, then goes through the
 * set-up stages inside a guarded run that turns failures into notices; groups and external
 * providers are refreshed from the result. Settings are read from the state container and results
 * are written back to it, while lastSetupState remembers what the core last accepted. Work that
 * may outlive the controller holds a weak pointer to alive_ and checks it before touching the
 * object.
 */
#include "core/app_controller/app_controller.hpp"

#include "foundation/json.hpp"
#include "profiles/config_prepare.hpp"
#include "profiles/controller_secret.hpp"
#include "profiles/data_codec.hpp"
#include "profiles/profiles.hpp"
#include "state/families.hpp"
#include "state/group_providers.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"
#include "widgets/global_state.hpp"
#include "widgets/safe_run.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <exception>

namespace tarvix::core {

namespace f = foundation;
namespace bj = boost::json;

namespace {

// Milliseconds since the Unix epoch. Both the start time and the run-time tick use this clock, so
// their difference is the elapsed time.
std::int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Turns the provider's callback into something a coroutine can await. The callback completes its
// own copy of the Completion, which wakes the waiter on the original, and the subscription stays
// in this frame until the value has arrived.
QCoro::Task<state::AsyncValue<f::SetupState>> awaitSetupState(state::Container& c, std::optional<std::int64_t> id) {
  Completion<state::AsyncValue<f::SetupState>> ready;
  auto sub = state::whenReady<f::SetupState>(c, state::setupStateProvider(id),
                                             [ready](const state::AsyncValue<f::SetupState>& v) mutable {
                                               ready.complete(v);
                                             });
  auto value = co_await ready;
  co_return value;
}

std::string lowerText(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so bytes above 127 must pass
  // through unsigned char first.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

AppController::AppController(AppControllerServices services)
    : s_(std::move(services)), container_(s_.core.container), logger_(s_.core.logger) {
  // The first applyProfile awaits this completion as its predecessor; left open, that run and
  // every later one would wait forever.
  lastRun_.complete(true);
  tun_ = std::make_unique<profiles::TunServices>(profiles::TunServices{
      container_, logger_,
      [this]() -> QCoro::Task<bool> {
        auto usable = s_.controller.helper().canUseHelper();
        bool ok = co_await std::move(usable);
        co_return ok;
      },
      s_.installer ? std::function<QCoro::Task<bool>()>([this]() -> QCoro::Task<bool> {
        auto installed = s_.installer->registerHelperService();
        bool ok = co_await std::move(installed);
        co_return ok;
      })
                   : std::function<QCoro::Task<bool>()>(),
      // Started, not awaited: the restart applies the profile itself, and
      // the run that asked for it must end first (runs go one at a time).
      [this]() -> QCoro::Task<void> {
        detach(restartCore(true));
        co_return;
      },
      [this] { return restarting_ || inFlightRestart_.has_value(); },
      [this] { return s_.controller.connector().isConnected(); }});

  // The crash seams of the channel and the event listener.
  s_.controller.connector().setUnexpectedEndHandler([this] {
    // Only a weak pointer travels with the detached report, so it can tell that the controller is
    // gone before it uses self.
    std::weak_ptr<bool> alive = alive_;
    // The launch is taken at the moment the channel ends, so the report concerns that core process
    // and not one started later.
    LaunchRef launch = s_.controller.launcher().launch();
    // The lambda captures nothing and receives its values as parameters, because coroutine
    // parameters live in the frame while captures would die with the temporary closure.
    detach([](AppController* self, std::weak_ptr<bool> a, LaunchRef l) -> QCoro::Task<void> {
      if (a.expired()) co_return;
      co_await self->reportCoreCrash(std::move(l));
    }(this, alive, std::move(launch)));
  });
  s_.controller.setCrashHandler([this](const std::string& message) { onCoreCrashEvent(message); });
  s_.controller.setGroupRefresh([this] { detach(updateGroups()); });

  // The HTTP clients' view of the proxy, kept current.
  proxyState_->started = readIsStart();
  proxyState_->mixedPort = readMixedPort();
  subs_.push_back(container_.listen(state::isStartProvider, state::Listener<bool>([this](auto&, const bool& v) {
                                      proxyState_->started = v;
                                    })));
  subs_.push_back(container_.listen(state::realMixedPortProvider,
                                    state::Listener<std::int64_t>([this](auto&, const std::int64_t& v) {
                                      proxyState_->mixedPort = v;
                                    })));
}

AppController::~AppController() {
  // Expiring the weak pointers comes first: debounced calls, guarded ticks and crash reports that
  // wake later see it and return.
  alive_.reset();
  for (auto& [group, timer] : changeTimers_) s_.core.scheduler().cancelTimer(timer);
  // Without the crash report, waiting requests still get none at once.
  s_.controller.connector().setUnexpectedEndHandler(
      [&connector = s_.controller.connector()] { connector.failPendingRequests(); });
  // The crash and group-refresh handlers capture this, and the controller they are registered with
  // is only referenced here and can live on, so they are replaced with empty ones.
  s_.controller.setCrashHandler({});
  s_.controller.setGroupRefresh({});
}

// ---- Guarded runs and small updaters ----

QCoro::Task<bool> AppController::controllerSafeRun(std::function<QCoro::Task<krav::Status>()> task,
                                                   std::optional<f::LoadingTag> loading, std::string title,
                                                   bool silent) {
  // Paired with the stopLoading below, which is reached on success, on a returned error and on a
  // std::exception, so the flag does not stay on after any of these.
  if (loading) container_.notifier(state::loadingProvider(*loading)).startLoading();
  krav::Status result;
  try {
    // The task parameter sits in this frame for the whole run, which keeps the closure and its
    // captures alive while the coroutine it made is suspended.
    auto run = task();
    result = co_await std::move(run);
  } catch (const std::exception& e) {
    // A thrown exception becomes an ordinary error here, so both kinds of failure take the same
    // reporting path below.
    result = krav::Error::New(e.what());
  }
  if (loading) container_.notifier(state::loadingProvider(*loading)).stopLoading();
  if (result) co_return true;
  auto& notices = s_.core.notices;
  // The false result tells the caller that the failure has already been shown, so it need not be
  // reported again.
  widgets::reportSafeRunFailure(
      {title, result.error().Message(), "", silent},
      {[&notices](std::string_view text) { notices.notifyMessage(text); },
       [&notices](std::string_view heading, std::string_view text) { notices.showMessageDialog(heading, text); }});
  co_return false;
}

// Builds the configuration from the same sources as the getConfig stage, but sets no controller
// secret, injects no landing proxy and writes no file. An empty object therefore means that the
// profiles directory was unavailable or the build gave nothing.
QCoro::Task<bj::object> AppController::getProfileRealConfig(std::int64_t profileId) {
  std::vector<std::string> directHosts;
  if (s_.panelBaseHost) directHosts.push_back(s_.panelBaseHost());
  for (const auto& host : PanelDirectHosts::instance().view()) directHosts.push_back(host);
  auto profilesDir = s_.core.paths.profilesDirPath();
  if (!profilesDir) {
    s_.core.notices.notifyMessage(profilesDir.error().Message());
    co_return bj::object();
  }
  profiles::PrepareInputs inputs{container_,         s_.controller, *profilesDir, s_.defaultUA,
                                 std::move(directHosts), s_.readScript, s_.scriptRunner};
  auto& notices = s_.core.notices;
  auto build = profiles::getProfileRealConfig(std::move(inputs), profileId,
                                              [&notices](std::string_view text) { notices.notifyMessage(text); });
  bj::object config = co_await std::move(build);
  co_return config;
}

f::Profile AppController::putProfile(const f::Profile& profile) { return s_.profiles.putProfile(profile); }

void AppController::incrementCheckIpNum() { container_.notifier(state::checkIpNumProvider).incrementState(); }

std::int64_t AppController::incrementSortNum() { return container_.notifier(state::sortNumProvider).incrementState(); }

void AppController::setCurrentPageLabel(f::PageLabel page) {
  // Page changes requested before markAttached are dropped, not queued.
  if (!attached_) return;
  container_.notifier(state::currentPageLabelProvider).setState(page);
}

bool AppController::readIsStart() const { return container_.read(state::isStartProvider); }

std::int64_t AppController::readMixedPort() const { return container_.read(state::realMixedPortProvider); }

std::optional<f::Profile> AppController::readCurrentProfile() const {
  return container_.read(state::currentProfileProvider);
}

f::Config AppController::readConfig() const { return container_.read(state::configProvider); }

std::optional<std::string> AppController::readCurrentGroupName() const {
  auto profile = readCurrentProfile();
  if (!profile) return std::nullopt;
  return profile->currentGroupName;
}

std::vector<f::Group> AppController::readGroups() const { return container_.read(state::groupsProvider); }

std::string AppController::readRealTestUrl(const std::optional<std::string>& groupTestUrl) const {
  return container_.read(state::realTestUrlProvider(groupTestUrl));
}

// Changes one entry of the provider list; updateExternalProviders replaces the whole list.
void AppController::setProvider(const std::optional<f::ExternalProvider>& provider) {
  container_.notifier(state::providersProvider).replaceProvider(provider);
}

void AppController::savePreferencesDebounced() {
  std::weak_ptr<bool> alive = alive_;
  s_.controller.debouncer().debounce(f::FunctionTag::savePreferences, [this, alive] {
    // The configuration is read when the delay has passed, not when the call was made, so a burst
    // of changes is saved in its final state. Without a saveConfig service nothing is written.
    if (alive.expired() || !s_.saveConfig) return;
    s_.saveConfig(readConfig());
  });
}

void AppController::reportLost(std::string_view area, const std::string& what) {
  s_.core.errors.report(area, krav::Error::New(what));
}

// ---- Profile application ----

void AppController::enterStage(const char* stage) {
  // The current stage is what the set-up failure log names, so each step of the pipeline must
  // enter its stage before doing work that can fail.
  setupStage_ = stage;
  stageHistory_.emplace_back(stage);
}

// Compares the present set-up state with the one the core last accepted. Without a current
// profile, or when the state could not be loaded, the answer is no, so an unforced apply then does
// nothing.
QCoro::Task<bool> AppController::needsSetupCheck() {
  auto id = container_.read(state::currentProfileIdProvider);
  if (!id) co_return false;
  auto wait = awaitSetupState(container_, id);
  auto setup = co_await std::move(wait);
  if (!setup.hasData()) co_return false;
  co_return setup.value->needsSetup(s_.global.lastSetupState);
}

void AppController::applyProfileDebounced() {
  std::weak_ptr<bool> alive = alive_;
  s_.controller.debouncer().debounce(f::FunctionTag::applyProfile, [this, alive] {
    if (alive.expired()) return;
    // Unforced and silent: a burst of changes that ends where it began costs only the check, and
    // no loading flag appears.
    detach(applyProfile(ApplyOptions{.force = false, .silence = true}));
  });
}

QCoro::Task<void> AppController::forceApplyProfileIfStarted() {
  if (!readIsStart()) co_return;
  auto run = applyProfile(ApplyOptions{.force = true});
  co_await std::move(run);
}

// Recovery is worth trying when the core is not connected, or when it answers but its message
// shows it is not usable. The text is lowered first, so "Core No Response" matches "core no
// response"; an error such as a bad profile leads to no restart.
bool AppController::shouldRecoverAfterSetupFailure(const krav::Error& error) const {
  if (container_.read(state::coreStatusProvider) != f::CoreStatus::connected) return true;
  const std::string t = lowerText(error.Message());
  return t.find("not initialized") != std::string::npos || t.find("core no response") != std::string::npos;
}

QCoro::Task<void> AppController::applyProfile(ApplyOptions options) {
  if (restarting_) {
    logger_.info("[core] applyProfile skipped: core restarting");
    co_return;
  }
  if (!options.force) {
    // The check runs before the queue is joined, so a call with nothing to apply never makes
    // others wait.
    auto check = needsSetupCheck();
    const bool needed = co_await std::move(check);
    if (!needed) co_return;
  }
  // One run at a time, in call order: two overlapping runs could have the
  // core load a config.yaml the other one half replaced.
  Completion<bool> mine;
  // Takes the last place in the queue and leaves its own completion for the next caller. With
  // calls A, B and C, A awaits the completion preset in the constructor, B awaits A's and C awaits
  // B's. Nothing may suspend between creating mine and this exchange.
  Completion<bool> previous = std::exchange(lastRun_, mine);
  co_await previous;
  if (restarting_) {
    // A restart began while this run waited: it applies the profile itself.
    logger_.info("[core] applyProfile skipped: core restarting");
    // A skipped run must still complete its place, or the next one in the queue would never wake.
    mine.complete(true);
    co_return;
  }
  std::optional<f::LoadingTag> loading;
  if (!options.silence) loading = f::LoadingTag::proxies;
  // Options are captured by value and copied again into applyWork's frame, so the set-up callback
  // lives as long as the run needs it.
  std::function<QCoro::Task<krav::Status>()> work = [this, options]() { return applyWork(options); };
  auto guarded = controllerSafeRun(std::move(work), loading, "Tip", true);
  co_await std::move(guarded);
  // Reached after a failed set-up too, since the guarded run reports errors instead of passing
  // them on; this releases the next run.
  mine.complete(true);
}

QCoro::Task<krav::Status> AppController::applyWork(ApplyOptions options) {
  bool stoppedEarly = false;
  std::optional<f::Json> proxies;
  auto pipeline = runSetupPipeline(options.onSetupSent, &stoppedEarly, &proxies);
  krav::Status st = co_await std::move(pipeline);
  if (!st) {
    // The stop and recovery steps come before the error is returned, so the proxy is already
    // halted when the guarded run shows the message. The error is passed by reference into st,
    // which stays in this frame throughout.
    auto failure = handleSetupFailure(st.error());
    co_await std::move(failure);
    co_return st;
  }
  // Handing over the proxies from the set-up answer spares a second request to the core.
  auto groups = updateGroups(std::move(proxies));
  co_await std::move(groups);
  auto providers = updateExternalProviders();
  krav::Status pst = co_await std::move(providers);
  if (!pst) co_return pst;
  // Runs after the groups have been refreshed, so it works on the new ones.
  applyLandingToGlobalGroup();
  co_return krav::Status{};
}

// Each stage either completes or returns its error at once, so a later stage can rely on all
// earlier ones. Nothing is remembered as applied until the core has accepted the file written
// here.
QCoro::Task<krav::Status> AppController::runSetupPipeline(std::function<void()> onSetupSent, bool* stoppedEarly,
                                                           std::optional<f::Json>* proxies) {
  f::appLog("setup ===>", f::LogLevel::info);

  enterStage("profile-update");
  auto profile = container_.read(state::currentProfileProvider);
  auto list = container_.read(state::profilesProvider);
  // With profiles present but none selected, the first in the list becomes current, and the choice
  // is stored so the rest of the app agrees with what is applied.
  if (!profile && !list.empty()) {
    profile = list.front();
    container_.notifier(state::currentProfileIdProvider).setState(profile->id);
  }
  if (profile) {
    auto ensure = s_.profiles.ensureProfileFile(*profile);
    auto updated = co_await std::move(ensure);
    if (!updated) co_return updated.error();
    // A value means the profile record itself changed while its file was ensured; it is stored and
    // used from here on. An empty result keeps the record as read.
    if (*updated) profile = putProfile(**updated);
  }

  enterStage("request-admin");
  const f::VortaConfig patch = container_.read(state::patchVortaConfigProvider);
  auto authorize = profiles::authorizeTun(*tun_, patch.tun.enable);
  auto authorized = co_await std::move(authorize);
  if (authorized.type != f::ResultType::success) {
    // Only after an installation: the restart sets the core up again.
    *stoppedEarly = true;
    co_return krav::Status{};
  }

  enterStage("setup-state");
  const bool realTun = container_.read(state::realTunEnableProvider);
  // Read again instead of reusing patch, because the authorisation suspended this run and the
  // settings may have changed meanwhile.
  const f::VortaConfig current = container_.read(state::patchVortaConfigProvider);
  // The configured port and TUN switch are replaced by the effective ones in a copy, so the user's
  // stored settings stay as they are.
  const f::VortaConfig realPatch = current.with(&f::VortaConfig::mixedPort, readMixedPort())
                                       .with(&f::VortaConfig::tun, current.tun.with(&f::Tun::enable, realTun));
  std::optional<std::int64_t> id;
  if (profile) id = profile->id;
  // The id is passed explicitly, and is empty when there is no profile at all; the pipeline still
  // goes on in that case.
  auto wait = awaitSetupState(container_, id);
  auto setup = co_await std::move(wait);
  if (!setup.hasData()) co_return krav::Error::New(setup.error.empty() ? "setup state unavailable" : setup.error);
  const f::SetupState setupState = *setup.value;

  enterStage("getConfig");
  std::vector<std::string> directHosts;
  if (s_.panelBaseHost) directHosts.push_back(s_.panelBaseHost());
  for (const auto& host : PanelDirectHosts::instance().view()) directHosts.push_back(host);
  auto profilesDir = s_.core.paths.profilesDirPath();
  if (!profilesDir) co_return profilesDir.error();
  profiles::PrepareInputs inputs{container_,         s_.controller, *profilesDir, s_.defaultUA,
                                 std::move(directHosts), s_.readScript, s_.scriptRunner};
  inputs.controllerSecret = profiles::controllerSecret(s_.core.secrets);
  // Filled in while the profile is prepared and kept until the end, where it is recorded with the
  // accepted state.
  bool appDnsInUse = false;
  auto prepare = profiles::prepareRealProfile(std::move(inputs), realPatch, setupState, &appDnsInUse);
  auto prepared = co_await std::move(prepare);
  if (!prepared) co_return prepared.error();
  bj::object config = std::move(*prepared);

  enterStage("inject-landing");
  // The landing proxy goes into the finished configuration, after the profile's own content is
  // settled and before it is written.
  profiles::injectLandingProxy(config, landing_, s_.core.secrets,
                               [this](f::AppLogLevel level, std::string_view text) { logger_.write(level, text); });

  enterStage("encode-write");
  auto path = s_.core.paths.configYamlPath();
  if (!path) co_return path.error();
  // The file must be completely written before the set-up request below, because the core loads
  // its configuration from it.
  auto write = profiles::writeConfigYaml(s_.core.scheduler(), s_.codec, *path, std::move(config));
  krav::Status written = co_await std::move(write);
  if (!written) co_return written.error();

  enterStage("setupConfig");
  f::SetupParams params;
  params.selectedMap = container_.read(state::selectedMapProvider);
  params.testUrl = container_.read(state::appSettingProvider).testUrl;
  auto request = s_.controller.setupConfigWithProxies(params, std::move(onSetupSent));
  auto reply = co_await std::move(request);
  if (!reply) co_return reply.error();
  // A reply can arrive and still be a refusal: an empty message means the core accepted the
  // set-up, and any text is its error.
  if (!reply->message.empty()) co_return krav::Error::New(reply->message);
  *proxies = std::move(reply->withProxies);

  enterStage("done");
  incrementCheckIpNum();
  // Only a run that reached the core counts as applied: a failed one must
  // not make the next needs-setup check say "nothing to do".
  s_.global.lastSetupState = setupState;
  s_.global.lastSetupState->appDnsInUse = appDnsInUse;
  co_return krav::Status{};
}

QCoro::Task<void> AppController::handleSetupFailure(const krav::Error& error) {
  logger_.error(fmt::format("[E-SETUP-01] applyProfile setup failed (stage={}, type=Error)", setupStage_),
                error.Message(), std::nullopt);
  // Read before the stop below changes it; recovery needs to know whether the proxy was running so
  // that it can start it again.
  const bool wasStarted = readIsStart();
  if (wasStarted) {
    std::function<QCoro::Task<void>()> stop = [this]() -> QCoro::Task<void> {
      auto t = s_.controller.stopListener();
      co_await std::move(t);
    };
    auto stopping = s_.global.stopRunning(std::move(stop));
    co_await std::move(stopping);
    // An empty run time marks the proxy as not running, in the same way as a requested stop.
    container_.notifier(state::runTimeProvider).setState(std::nullopt);
  }
  // Detached so that this run can end: its place in the queue is released only after this method
  // returns, and an apply started by the recovery would otherwise wait for a run that is waiting
  // for it.
  if (shouldRecoverAfterSetupFailure(error)) detach(autoRecoverCore("setup-failed", wasStarted));
}

QCoro::Task<krav::Status> AppController::updateExternalProviders() {
  auto get = s_.controller.getExternalProviders();
  auto list = co_await std::move(get);
  // On failure the provider list in the state keeps its previous entries.
  if (!list) co_return list.error();
  container_.notifier(state::providersProvider).setState(std::move(*list));
  co_return krav::Status{};
}

// ---- Proxy start and stop ----

std::function<QCoro::Task<void>()> AppController::guardedTask(std::string name,
                                                              std::function<QCoro::Task<void>()> task) {
  // The returned function can be called after the controller is gone, so it keeps its own copies
  // of name and task and tests the weak pointer before each use of this.
  std::weak_ptr<bool> alive = alive_;
  return [this, alive, name, task]() -> QCoro::Task<void> {
    if (alive.expired()) co_return;
    std::string failure;
    try {
      auto run = task();
      co_await std::move(run);
    } catch (const std::exception& e) {
      // The text is kept and reported after the handlers, where one check covers both kinds of
      // exception and confirms that the controller survived the wait.
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure.empty() && !alive.expired()) reportLost("core", name + " failed: " + failure);
  };
}

// Each tick is guarded separately, so an exception in the traffic request is reported without
// stopping the run-time display, and the other way round.
std::vector<std::function<QCoro::Task<void>()>> AppController::makeTicks() {
  std::function<QCoro::Task<void>()> runTime = [this]() -> QCoro::Task<void> {
    profiles::updateRunTime(s_.global, container_, wallMillis());
    co_return;
  };
  std::function<QCoro::Task<void>()> traffic = [this]() -> QCoro::Task<void> {
    auto t = profiles::updateTraffic(container_, s_.controller);
    co_await std::move(t);
  };
  return {guardedTask("run-time tick", std::move(runTime)), guardedTask("traffic tick", std::move(traffic))};
}

QCoro::Task<void> AppController::startRunning() {
  // The listener is opened before the clock and the loop start, so the ticks do not count time in
  // which it was still being set up.
  auto listen = s_.controller.startListener();
  co_await std::move(listen);
  // An existing start time is kept. If it was set at 1000 ms and this runs again at 5000 ms, the
  // elapsed time still counts from 1000.
  if (!s_.global.startTime) s_.global.startTime = wallMillis();
  auto loop = s_.global.runUpdateLoop(makeTicks());
  co_await std::move(loop);
}

// Follows one of three paths: stop; the initial start, where the loop begins while the set-up is
// still in progress; or a later start, where the profile is applied first and the loop follows.
QCoro::Task<void> AppController::updateStatus(bool isStart, bool isInit) {
  const f::VortaConfig patch = container_.read(state::patchVortaConfigProvider);
  if (isStart) {
    logger_.event("VPN", "start",
                  {{"mode", std::string(f::enumName(patch.mode))},
                   {"tun", patch.tun.enable ? "true" : "false"},
                   {"realTun", container_.read(state::realTunEnableProvider) ? "true" : "false"},
                   {"isInit", isInit ? "true" : "false"}});
  } else {
    logger_.event("VPN", "stop");
  }

  if (!isStart) {
    std::function<QCoro::Task<void>()> stop = [this]() -> QCoro::Task<void> {
      auto t = s_.controller.stopListener();
      co_await std::move(t);
    };
    // The listener is stopped before the counters are cleared, so a last traffic reading is less
    // likely to refill them.
    auto stopping = s_.global.stopRunning(std::move(stop));
    co_await std::move(stopping);
    s_.controller.resetTraffic();
    container_.notifier(state::trafficsProvider).clearBoundedState();
    container_.notifier(state::totalTrafficProvider).setState(f::Traffic{});
    container_.notifier(state::runTimeProvider).setState(std::nullopt);
    // Stopping changes the route traffic takes, so the counter asks for the public address to be
    // checked again.
    incrementCheckIpNum();
    co_return;
  }

  if (isInit) {
    // The pending automatic start is being carried out now, so the mark is cleared before the
    // first wait and not acted on twice.
    s_.global.autoStartPending = false;
    std::weak_ptr<bool> alive = alive_;
    ApplyOptions options{.force = true};
    // The loop starts once the set-up request is out, not when it is
    // answered; a failed set-up stops it again.
    options.onSetupSent = [this, alive] {
      if (alive.expired()) return;
      // Detached because the callback is an ordinary function that cannot await; the apply goes on
      // waiting for the core's answer meanwhile.
      detach(startRunning());
    };
    auto apply = applyProfile(std::move(options));
    co_await std::move(apply);
    co_return;
  }

  auto idle = profiles::restartCoreIfIdle(*tun_);
  const bool restarted = co_await std::move(idle);
  // When a restart was begun, it applies the profile itself, so continuing here would do the same
  // work twice.
  if (restarted) co_return;
  // Until initialisation is done, a start request ends here without touching the core.
  if (!container_.read(state::initProvider)) co_return;
  // Forced, because a start must load the profile even when nothing changed since the last set-up,
  // and silent, so the proxies page shows no loading flag.
  auto apply = applyProfile(ApplyOptions{.force = true, .silence = true});
  co_await std::move(apply);
  auto run = startRunning();
  co_await std::move(run);
}

}  // namespace tarvix::core
