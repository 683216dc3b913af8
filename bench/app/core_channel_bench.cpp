// invokeCore's round trips on the app's interface thread: requests per
// second and the p99 reply latency of getIsInit through the app's core
// controller while 5,000 connections are open through the core's mixed port
// and new connections keep raising "request" events into the app's state.
// Built together with channel_bench.cpp, so that krav-caller's figure under
// the same load (BM_ChannelRoundTripUnderLoad) comes from the same run.
//
// KravCore is found through KRAV_CORE or the path of the build.
#include "channel_load.hpp"
#include "core/controller.hpp"
#include "core/helper_client.hpp"
#include "state/runtime.hpp"
#include "state/secret_store.hpp"

#include <QCoreApplication>
#include <QEventLoop>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace krav::bench;
using namespace tarvix;
using Clock = std::chrono::steady_clock;

constexpr int kOpenConnections = 5000;
// Also the fixed iteration count, so that the percentiles rest on the same number of samples in
// each complete run.
constexpr int kRoundTrips = 5000;

// Puts all the app's folders under one root, which lets the benchmark delete everything with a
// single remove_all.
class BenchFolders final : public foundation::FolderService {
 public:
  explicit BenchFolders(std::string root) : root_(std::move(root)) {}
  krav::Result<std::string> applicationSupport() override { return root_ + "/support"; }
  krav::Result<std::string> downloads() override { return root_ + "/downloads"; }
  krav::Result<std::string> temporary() override { return root_ + "/tmp"; }

 private:
  std::string root_;
};

class QuietNotices final : public core::Notices {
 public:
  void notifyMessage(std::string_view) override {}
  void showMessage(std::string_view) override {}
  void showMessageDialog(std::string_view, std::string_view) override {}
};

// Counts request events and accepts the others without acting on them. The count is a plain
// integer, so the events and the code reading it must stay on one thread.
class RequestCounter final : public core::CoreEventListener {
 public:
  krav::Status onLog(const foundation::Log&) override { return {}; }
  krav::Status onDelay(const foundation::Delay&) override { return {}; }
  krav::Status onRequest(const foundation::TrackerInfo&) override { return ++requests, krav::Status{}; }
  krav::Status onLoaded(const std::string&) override { return {}; }
  krav::Status onCrash(const std::string&) override { return {}; }
  std::int64_t requests = 0;
};

std::string CorePath() {
  if (const char* env = std::getenv("KRAV_CORE")) return env;
  return TARVIX_BENCH_CORE;
}

// Starts the task and pumps Qt events until it has finished. The inner coroutine takes its data as
// parameters, since captures would die with the temporary lambda; the pointers to the locals stay
// valid because the function does not return before done is set.
template <class T>
std::optional<T> RunOnInterfaceThread(QCoro::Task<T> task) {
  std::optional<T> out;
  bool done = false;
  [](QCoro::Task<T> t, std::optional<T>* o, bool* d) -> QCoro::Task<void> {
    *o = co_await std::move(t);
    *d = true;
  }(std::move(task), &out, &done);
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  return out;
}

// The overload for tasks without a value, needed because std::optional<void> cannot exist.
void RunOnInterfaceThread(QCoro::Task<void> task) {
  bool done = false;
  [](QCoro::Task<void> t, bool* d) -> QCoro::Task<void> {
    co_await std::move(t);
    *d = true;
  }(std::move(task), &done);
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

void BM_InvokeCoreRoundTripUnderLoad(benchmark::State& state) {
  // QCoreApplication keeps references to argc and argv, so they must live as long as it does;
  // hence the statics.
  static int argc = 1;
  static char name[] = "tarvix_core_bench";
  static char* argv[] = {name, nullptr};
  // Qt allows one application object per process, so an existing one is reused.
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  int openWanted = FitConnections(static_cast<int>(state.range(0)));
  std::string root = TempHome();

  {
    auto start = state::startAppState(foundation::Brightness::dark, 10);
    state::Container container(state::runtimeOverrides(start), state::makeQtScheduler());
    foundation::AppPaths paths(std::make_unique<BenchFolders>(root));
    foundation::AppLogger logger([root]() -> krav::Result<std::string> {
      std::filesystem::create_directories(root + "/logs");
      return root + "/logs";
    });
    QuietNotices notices;
    core::LogErrorReporter errors(logger);
    state::MemorySecretStore secrets;
    core::DeviceKeyHolder key;
    // The controller's parts are declared before it and so destroyed after it, in reverse order.
    // Keep that order when adding a service.
    core::CoreServices services{container, logger, notices, errors, secrets, key, paths};
    core::FixedServiceManager manager;
    core::CoreControllerOptions options;
    options.coreFolder = std::filesystem::path(CorePath()).parent_path().string();
    options.assetsFolder = TARVIX_BENCH_ASSETS;
    options.helper.port = 1;
    core::CoreController controller(services, manager, options);
    RequestCounter counter;
    // The bus gets the address of a local declared after the controller, which therefore dies
    // first; the listener has to be removed before this block ends.
    controller.connector().bus().addListener(&counter);

    RunOnInterfaceThread(controller.connectCore());
    // Whether the connection succeeded is read from the app's state, the same status the rest of
    // the app sees.
    if (container.read(state::coreStatusProvider) != foundation::CoreStatus::connected) {
      state.SkipWithError("the core did not connect (set KRAV_CORE)");
      return;
    }
    RunOnInterfaceThread(controller.initCore());
    std::string home = *paths.homeDirPath();
    // The configuration has to be in the home folder before setupConfig runs, and the load below
    // needs the port returned here.
    uint16_t mixedPort = WriteDirectConfig(home);
    auto setup = RunOnInterfaceThread(controller.setupConfig(foundation::SetupParams{}));
    // Success is an answer that arrived, holds a value and whose text is empty; other outcomes are
    // printed and the run goes on.
    if (!setup || !*setup || !(*setup)->empty()) std::fprintf(stderr, "setupConfig failed\n");
    RunOnInterfaceThread(controller.startListener());

    ChannelLoad load(mixedPort, openWanted);
    state.counters["open_seconds"] = load.OpenSeconds();
    std::vector<double> micros;
    // Reserved up front so that storing a sample never reallocates in the middle of the
    // measurement.
    micros.reserve(kRoundTrips);
    // Taken after the load has opened its connections, so the events counted until then are left
    // out of the rate.
    std::int64_t eventsBefore = counter.requests;
    auto started = Clock::now();
    for (auto _ : state) {
      auto t0 = Clock::now();
      // One request is in flight at a time. While it waits, the same event loop also delivers the
      // load's request events, so their handling shows up in the latency.
      auto reply = RunOnInterfaceThread(controller.connector().invokeCore(foundation::ActionMethod::getIsInit));
      if (!reply || !*reply) {
        state.SkipWithError("getIsInit got no answer");
        break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.counters["open_connections"] = static_cast<double>(load.OpenConnections());
    state.counters["request_events_per_s"] = static_cast<double>(counter.requests - eventsBefore) / seconds;
    if (!micros.empty()) {
      std::sort(micros.begin(), micros.end());
      state.counters["p50_us"] = micros[micros.size() / 2];
      // The samples are sorted, so an index gives the percentile: with 5,000 samples p50 is at
      // index 2500 and p99 at 5000 * 99 / 100 = 4950.
      state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
      state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
    }
    // The load stops first, so that it is not still opening connections while the listener is
    // removed and the connector shut down.
    load.Stop();
    controller.connector().bus().removeListener(&counter);
    RunOnInterfaceThread(controller.launcher().shutdownConnector());
  }
  // Runs after the inner block, when the controller, logger and paths that use this folder are
  // gone.
  std::filesystem::remove_all(root);
}
// Wall time is used because the thread spends much of a round trip waiting for the core, which its
// own CPU time would not show.
BENCHMARK(BM_InvokeCoreRoundTripUnderLoad)
    ->Arg(kOpenConnections)
    ->Iterations(kRoundTrips)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
