// Test support of the core controller: a Qt application for the sockets
// and processes, a manual clock for every timer of the controller, a home
// folder and log of the test's own, and recorders for messages and errors.
#pragma once

#include "core/controller.hpp"
#include "core/services.hpp"
#include "foundation/paths.hpp"
#include "state/runtime.hpp"
#include "state/secret_store.hpp"
#include "testing/files.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::core::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline void ensureApplication() {
  static int argc = 1;
  static char name[] = "tarvix_core_tests";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

class RecordingNotices final : public Notices {
 public:
  void notifyMessage(std::string_view text) override {
    if (!text.empty()) notified.emplace_back(text);
  }
  void showMessage(std::string_view text) override { shown.emplace_back(text); }
  void showMessageDialog(std::string_view title, std::string_view text) override {
    dialogs.emplace_back(std::string(title) + "|" + std::string(text));
  }
  std::vector<std::string> notified, shown, dialogs;
};

class RecordingErrors final : public ErrorReporter {
 public:
  explicit RecordingErrors(foundation::AppLogger& logger) : log_(logger) {}
  void report(std::string_view area, const krav::Error& error) override {
    reported.push_back(error.Message());
    log_.report(area, error);
  }
  std::vector<std::string> reported;

 private:
  LogErrorReporter log_;
};

class TestFolders final : public foundation::FolderService {
 public:
  explicit TestFolders(fs::path root) : root_(std::move(root)) {}
  krav::Result<std::string> applicationSupport() override { return (root_ / "support").string(); }
  krav::Result<std::string> downloads() override { return (root_ / "downloads").string(); }
  krav::Result<std::string> temporary() override { return (root_ / "tmp").string(); }

 private:
  fs::path root_;
};

// A controller's world. With the manual clock no timer of the controller
// fires unless the test moves the clock; sockets and processes run on the
// Qt event loop, which `pumpUntil` turns.
class Harness {
 public:
  explicit Harness(bool manualClock = true, std::vector<state::Override> overrides = {})
      : scheduler(manualClock ? std::shared_ptr<state::Scheduler>(manual = std::make_shared<state::ManualScheduler>())
                              : state::makeQtScheduler()),
        container(std::move(overrides), scheduler),
        paths(std::make_unique<TestFolders>(dir.path())),
        logger([this]() -> krav::Result<std::string> {
          fs::create_directories(dir / "logs");
          return (dir / "logs").string();
        }),
        errors(logger),
        services{container, logger, notices, errors, memorySecrets, deviceKey, paths} {
    ensureApplication();
    foundation::attachAppLog([this](const foundation::Log& l) { appLogs.push_back(l.payload); });
  }
  ~Harness() { foundation::detachAppLog(); }

  // Turns the event loop (and, on the manual clock, posted work) until the
  // condition holds; false after the bound. The loop sleeps between events
  // (processEvents with a time limit never waits: it would spin); the tick
  // wakes it for what changes without an event of this thread (work posted
  // to the manual clock from another thread, a file, a child's state).
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s) {
    auto end = std::chrono::steady_clock::now() + bound;
    QTimer tick;
    tick.start(5);
    for (;;) {
      if (manual) manual->runPending();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
  }

  // Runs the task to its end (bounded) and gives its value.
  template <class T>
  std::optional<T> run(QCoro::Task<T> task, std::chrono::milliseconds bound = 30s) {
    auto out = std::make_shared<std::optional<T>>();
    [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> o) -> QCoro::Task<void> {
      *o = co_await std::move(t);
    }(std::move(task), out);
    pumpUntil([&] { return out->has_value(); }, bound);
    return std::move(*out);
  }
  bool run(QCoro::Task<void> task, std::chrono::milliseconds bound = 30s) {
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<void> t, std::shared_ptr<bool> d) -> QCoro::Task<void> {
      co_await std::move(t);
      *d = true;
    }(std::move(task), done);
    return pumpUntil([&] { return *done; }, bound);
  }

  // The app log file's lines so far.
  std::vector<std::string> logLines() {
    logger.flush().wait();
    return logger.readLogLines().value_or(std::vector<std::string>{});
  }
  bool logHas(std::string_view text) {
    for (const auto& l : logLines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string logText() {
    std::string all;
    for (const auto& l : logLines()) all += l + "\n";
    return all;
  }

  krav::testsupport::TempDir dir{"tarvix-core"};
  std::shared_ptr<state::ManualScheduler> manual;
  std::shared_ptr<state::Scheduler> scheduler;
  state::Container container;
  foundation::AppPaths paths;
  foundation::AppLogger logger;
  RecordingNotices notices;
  RecordingErrors errors;
  state::MemorySecretStore memorySecrets;
  DeviceKeyHolder deviceKey;
  CoreServices services;
  std::vector<std::string> appLogs;
  std::vector<state::ProviderSubscription> subs;
};

// The value of a finished task's result; none when the task did not end or
// failed.
template <class T>
std::optional<T> valueOf(const std::optional<krav::Result<T>>& r) {
  if (!r || !*r) return std::nullopt;
  return **r;
}

inline std::string coreFolder() { return fs::path(TARVIX_CORE_BIN).parent_path().string(); }

inline CoreControllerOptions realCoreOptions() {
  CoreControllerOptions o;
  o.coreFolder = coreFolder();
  o.assetsFolder = TARVIX_GEO_ASSETS;
  o.helper.port = 1;  // nothing listens there
  return o;
}

// A listening loopback socket on the port (0: one the system picks) that
// nobody accepts from: the far end of tunnels, or a foreign holder of a
// port. fd is -1 when the port could not be taken.
struct LoopbackListener {
  explicit LoopbackListener(int wanted = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(wanted));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackListener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  int port = 0;
};

// A CONNECT to 127.0.0.1:target through the mixed port; the socket stays
// open (the caller closes it), -1 when the port does not answer.
inline int tunnelThrough(int mixedPort, int target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(mixedPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

// Counts the events the bus delivers.
class CountingListener final : public CoreEventListener {
 public:
  krav::Status onLog(const foundation::Log& l) override { return logs.push_back(l.payload), krav::Status{}; }
  krav::Status onDelay(const foundation::Delay& d) override { return delays.push_back(d), krav::Status{}; }
  krav::Status onRequest(const foundation::TrackerInfo& t) override { return requests.push_back(t.id), krav::Status{}; }
  krav::Status onLoaded(const std::string& n) override { return loaded.push_back(n), krav::Status{}; }
  krav::Status onCrash(const std::string& m) override { return crashes.push_back(m), krav::Status{}; }
  std::vector<std::string> logs, requests, loaded, crashes;
  std::vector<foundation::Delay> delays;
};

}  // namespace tarvix::core::testing
