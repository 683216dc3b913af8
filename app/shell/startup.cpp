/*
 * Runs the start-up steps in a fixed order, treating the panel's steps as optional and the
 * "attach" group as required. runStartupSequence awaits the panel's steps through runStartupStep,
 * which logs a failure and goes on, then hands over to attachStep, whose first failure ends the
 * start. PanelClientSteps supplies the panel side; its methods share the PanelDiscovery instance,
 * which prepareKey configures before the failure hook is set and discovery begins.
 */
#include "shell/startup.hpp"

#include "foundation/app_info.hpp"
#include "foundation/logging.hpp"
#include "panel/discovery.hpp"
#include "panel/panel_env.hpp"

#include <exception>

namespace tarvix::shell {

using namespace std::chrono_literals;

void onFrameworkError(foundation::AppLogger& logger, const std::string& exception, const std::string& stack) {
  foundation::appLog("exception: " + exception + " stack: " + stack, foundation::LogLevel::warning);
  logger.error("Framework error (QML)", exception, stack);
}

QCoro::Task<krav::Status> runStartupStep(foundation::AppLogger& logger, std::string name,
                                         std::function<QCoro::Task<krav::Status>()> action) {
  krav::Status st;
  try {
    // An empty action throws std::bad_function_call here, so it is logged as a failed step.
    auto task = action();
    st = co_await std::move(task);
  } catch (const std::exception& e) {
    st = krav::Error::New(e.what());
  }
  if (!st) logger.error("[E-INIT-02] startup step \"" + name + "\" failed, continuing", st.error().Message());
  co_return st;
}

namespace {

void run(const std::function<void()>& f) {
  if (f) f();
}

QCoro::Task<krav::Status> awaitStep(const std::function<QCoro::Task<krav::Status>()>& f) {
  // An unset step counts as success, so a caller may leave out what it does not need.
  if (!f) co_return krav::Status{};
  auto task = f();
  auto st = co_await std::move(task);
  co_return st;
}

// "attach" itself: an exception or a failed awaited step ends it.
QCoro::Task<krav::Status> attachStep(foundation::AppLogger& logger, StartupSteps& s) {
  try {
    run(s.attach);
    run(s.installFrameworkErrorHook);
    logger.info("===== app start: " + std::string(foundation::kAppDisplayName) + " =====");
    run(s.trimAppLog);
    run(s.reviewStartupLog);
    run(s.updateTray);
    run(s.autoUpdateProfilesOnce);
    run(s.syncLaunchAtLogin);
    run(s.applyInitialWindowVisibility);
    // An early return from here on skips setInitProvider and markInitialised, so the app is marked
    // initialised only after all four awaited steps have succeeded.
    auto prefs = co_await awaitStep(s.preferencesCheck);
    if (!prefs) co_return prefs;
    auto connected = co_await awaitStep(s.connectCore);
    if (!connected) co_return connected;
    auto initialised = co_await awaitStep(s.initCore);
    if (!initialised) co_return initialised;
    auto decided = co_await awaitStep(s.initialStartDecision);
    if (!decided) co_return decided;
    run(s.setInitProvider);
    run(s.markInitialised);
  } catch (const std::exception& e) {
    co_return krav::Error::New(e.what());
  }
  co_return krav::Status{};
}

}  // namespace

QCoro::Task<krav::Status> PanelClientSteps::checkBrandFingerprint() {
  std::optional<panel::BrandServices> services = brandServices_ ? brandServices_() : std::nullopt;
  if (!services) co_return krav::Status{};
  auto checking = panel::checkBrandFingerprint(std::move(*services));
  co_return co_await std::move(checking);
}

void PanelClientSteps::startPanelSync() {
  if (panel::PanelSync* sync = panel::PanelSync::current()) core::detach(sync->startupSync());
}

void PanelClientSteps::prepareKey() {
  const panel::PanelEnv env = panel::loadPanelEnv();
  panel::applyPanelEnv(env);
  panel::DiscoverySettings settings{.sources = env.sources, .resolvers = env.resolvers};
  // Only the resolvers have a fallback; the sources are passed on as the environment gave them,
  // even when empty.
  if (settings.resolvers.empty())
    settings.resolvers.assign(panel::kDefaultResolvers.begin(), panel::kDefaultResolvers.end());
  panel::PanelDiscovery::configureInstance(std::move(settings));
}

void PanelClientSteps::setDiscoveryFailureHandler(std::function<void()> handler) {
  panel::PanelDiscovery::instance().setFailureHook(std::move(handler));
}

QCoro::Task<krav::Status> PanelClientSteps::discoverApiHost() {
  static auto scheduler = state::makeQtScheduler();
  auto run = core::completionOf(panel::PanelDiscovery::instance().ensureBaseUrl());
  auto found = co_await core::waitFor(run, *scheduler, 5s);
  // Two failures are told apart: an empty found means the wait timed out, a filled one holding a
  // failure means the lookup itself ended without a host.
  if (!found) co_return krav::Error::New("host discovery still running after 5 s");
  if (!*found) co_return krav::Error::New("no panel host found");
  co_return krav::Status{};
}

QCoro::Task<void> runStartupSequence(foundation::AppLogger& logger, PanelSteps& panel, StartupSteps s) {
  run(s.attach);
  run(s.applyInitialWindowVisibility);
  // The lambdas copy this pointer, and the one given to after3s can run once this coroutine has
  // ended, so the panel object must outlive that delay.
  PanelSteps* p = &panel;
  std::function<QCoro::Task<krav::Status>()> brand = [p] { return p->checkBrandFingerprint(); };
  co_await runStartupStep(logger, "brand-fingerprint", std::move(brand));
  panel.prepareKey();
  // An empty function replaces an unset handler, so the hook can be called in either case.
  panel.setDiscoveryFailureHandler(s.onDiscoveryFailed ? s.onDiscoveryFailed : [] {});
  std::function<QCoro::Task<krav::Status>()> discovery = [p] { return p->discoverApiHost(); };
  co_await runStartupStep(logger, "host-discovery", std::move(discovery));
  // Checked only now because the awaits above take time; an unmounted app ends the sequence
  // quietly, with no dialog and no error line.
  if (s.mounted && !s.mounted()) co_return;
  if (s.hasNavigator && !s.hasNavigator()) {
    logger.error("[E-INIT-03] navigator context is null after startup steps, exiting");
    run(s.endWithoutNavigator);
    co_return;
  }

  auto st = co_await attachStep(logger, s);
  if (!st) {
    logger.error("[E-INIT-02] startup step \"attach\" failed", st.error().Message());
    run(s.showStartupIncomplete);
    co_return;
  }
  run(s.onComplete);
  if (s.after3s) s.after3s([p] { p->startPanelSync(); });
}

}  // namespace tarvix::shell
