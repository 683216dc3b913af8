/*
 * Launches the core with the connector's port as its argument and reports success only once the
 * connector has a connection, not when the process merely runs. The helper is tried first, and a
 * direct QProcess follows if the helper could not start the core. Each attempt gets its own shared
 * launch record, which the process's signal handlers fill with output and the exit code, while
 * waiters race the record's exit completion against the connection and a timeout. Stopping takes
 * the process out of the launcher before it waits, so other coroutines that run meanwhile no
 * longer see it as held.
 */
#include "core/launch.hpp"

#include "core/helper_log.hpp"

#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>

#include <fmt/format.h>

#include <csignal>
#include <ctime>
#include <filesystem>

namespace tarvix::core {

namespace f = foundation;

namespace {

// Local wall-clock time, unlike the scheduler time used for uptimes. The milliseconds come from
// the same reading as the seconds, so the two parts agree: 61042 ms splits into 61 s and ".042".
std::string clockStamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  ::localtime_r(&secs, &local);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, ms % 1000);
}

#ifdef _WIN32
constexpr const char* kCoreFileName = "KravCore.exe";
#else
constexpr const char* kCoreFileName = "KravCore";
#endif

}  // namespace

// The kinds passed here are "out", "err" and "exit", giving lines such as "12:03:04.005 [err]
// text". The line is appended before the trim, so the newest one survives when the record is full.
void recordCoreOutput(CoreLaunch& launch, std::string_view kind, std::string_view text) {
  launch.output.push_back(fmt::format("{} [{}] {}", clockStamp(), kind, text));
  while (launch.output.size() > kLaunchOutputLines) launch.output.pop_front();
}

// The time passed in must come from the scheduler, as startedAt does. Microseconds are cut to
// whole milliseconds first: 12345678 µs becomes 12345 ms and prints as "12.3s".
std::string formatUptime(const CoreLaunch* launch, std::chrono::microseconds now) {
  if (!launch) return "?";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - launch->startedAt).count();
  return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
}

// The three services are held by reference and must outlive the launcher.
CoreLauncher::CoreLauncher(CoreServices& services, CoreConnector& connector, HelperClient& helper)
    : services_(services), connector_(connector), helper_(helper) {}

CoreLauncher::~CoreLauncher() {
  // Expires the weak pointers held by the signal handlers, which capture a raw this. It goes first
  // so that a handler running from here on returns at once.
  alive_.reset();
  if (process_) {
    // waitForFinished can emit the process's signals, so they are cut off before it runs. A
    // destructor cannot co_await, hence the blocking wait of at most 3 s.
    process_->disconnect();
    process_->kill();
    process_->waitForFinished(3000);
  }
}

// Worked out on each call, so a folder set later applies from the next launch on.
std::string CoreLauncher::coreExecutablePath() const {
  std::string folder = coreFolder_.empty() ? QCoreApplication::applicationDirPath().toStdString() : coreFolder_;
  return (std::filesystem::path(folder) / kCoreFileName).string();
}

QCoro::Task<std::string> CoreLauncher::connectToCore() {
  ServerOutcome server = co_await connector_.server();
  // Without a listening server the core would have nothing to connect to, so no process is started
  // and the text from the rearm is the result.
  if (!server.ok()) co_return connector_.rearmCoreServer(server.error);
  co_return co_await startCore();
}

QCoro::Task<std::string> CoreLauncher::startCore() {
  // A process still held from an earlier launch is ended first, since process_ has room for one.
  // The server is awaited after that, because this method can also be called without
  // connectToCore.
  if (process_) co_await stopCore(false);
  ServerOutcome server = co_await connector_.server();
  if (!server.ok()) co_return connector_.rearmCoreServer(server.error);
  const std::string port = std::to_string(connector_.port());
  auto& scheduler = services_.scheduler();

  if (co_await helper_.canUseHelper()) {
    HelperStartResult started = co_await helper_.start(port);
    // Falling back to a direct launch happens only when the helper did not start the core. Once it
    // reports a start, a missing connection ends the attempt with an error instead.
    if (started.started) {
      launch_ = std::make_shared<CoreLaunch>();
      launch_->mode = "helper";
      launch_->startedAt = scheduler.now();
      auto connected = co_await waitFor(connector_.connection(), scheduler, kConnectWait);
      // The wait may run out just as the connection arrives, so the connector's present state is
      // asked as well before the launch counts as failed.
      if (connected || connector_.isConnected()) co_return std::string();
      co_await helper_.stop();
      services_.logger.error("[E-CORE-03] core start failed: helper core did not connect within 15s launch=helper");
      co_return std::string("[E-CORE-03] helper core did not connect within 15s");
    }
    // Without an answer the helper may have started a core all the same.
    if (!started.answered) co_await helper_.stop();
    services_.logger.warn(fmt::format("[core] helper start failed ({}); falling back to direct launch",
                                      started.message.value_or("")));
  }

  // Kept in a local until the process is known to run, so a failed start leaves launch_ as it was.
  auto launch = std::make_shared<CoreLaunch>();
  launch->mode = "direct";
  launch->startedAt = scheduler.now();
  // Deleted on a later turn: the last holder may let go inside one of its
  // own signals.
  std::shared_ptr<QProcess> process(new QProcess, [](QProcess* p) { p->deleteLater(); });
  process->setProgram(QString::fromStdString(coreExecutablePath()));
  process->setArguments({QString::fromStdString(port)});
  process->setProcessChannelMode(QProcess::SeparateChannels);
  // The core reads end of file from its standard input at once instead of sharing the app's.
  process->setStandardInputFile(QProcess::nullDevice());

  // The handlers below capture copies, and completing a copy is what resumes the co_await on this
  // one. They are connected before start(), because a failure to start may be reported from within
  // that call.
  Completion<bool> startedSignal;  // true: running, false: failed to start
  QObject::connect(process.get(), &QProcess::started, process.get(),
                   [startedSignal]() mutable { startedSignal.complete(true); });
  std::weak_ptr<bool> alive = alive_;
  QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                   [startedSignal](QProcess::ProcessError e) mutable {
                     // Other process errors, such as a crash, are also followed by finished and
                     // are dealt with there.
                     if (e == QProcess::FailedToStart) startedSignal.complete(false);
                   });
  // One splitter per stream keeps a half-received line of one from mixing with the other. The pair
  // is shared because pump is copied into three handlers that must continue the same partial
  // lines.
  auto splitters = std::make_shared<std::pair<LineSplitter, LineSplitter>>();
  // The handlers belong to the process object itself. A shared_ptr captured in them would keep
  // that object alive through its own connections.
  QProcess* raw = process.get();
  auto pump = [this, alive, launch, raw, splitters](bool err, bool finish) {
    if (alive.expired()) return;
    QByteArray bytes = err ? raw->readAllStandardError() : raw->readAllStandardOutput();
    auto& splitter = err ? splitters->second : splitters->first;
    auto onLine = [&](std::string line) {
      // The round trip through QString replaces invalid UTF-8 with the replacement character, so
      // the record and the log receive valid text.
      std::string text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())).toStdString();
      recordCoreOutput(*launch, err ? "err" : "out", text);
      if (err && !text.empty()) f::appLog(text, f::LogLevel::warning);
    };
    splitter.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), onLine);
    if (finish) splitter.finish(onLine);
  };
  QObject::connect(raw, &QProcess::readyReadStandardOutput, raw, [pump] { pump(false, false); });
  QObject::connect(raw, &QProcess::readyReadStandardError, raw, [pump] { pump(true, false); });
  QObject::connect(raw, &QProcess::finished, raw, [this, alive, launch, pump](int code, QProcess::ExitStatus st) {
    if (alive.expired()) return;
    // Both streams are drained and their unterminated last lines flushed before the exit is
    // recorded, so the "exit" line comes after the core's final words.
    pump(false, true);
    pump(true, true);
    // A core ended by a signal reports the signal as a negative code.
    onCoreExit(launch, st == QProcess::NormalExit ? code : -code);
  });
  process->start();
  bool running = co_await startedSignal;
  if (!running) {
    std::string error = process->errorString().toStdString();
    services_.logger.error("[E-CORE-03] core start failed launch=direct: " + error);
    co_return "[E-CORE-03] core start failed: " + error;
  }
  // From here on stopCore can find the process, and collectCoreOutputTail can wait for its exit.
  launch->process = raw;
  launch_ = launch;
  process_ = process;

  // The first of: the connection, the process's exit, 15 s.
  Completion<bool> outcome;  // true: connected
  connector_.connection().onDone([outcome]() mutable { outcome.complete(true); });
  launch->exited.onDone([outcome]() mutable { outcome.complete(false); });
  // Three results are possible: true for a connection, false for an exit, empty for the timeout.
  // The last two fall through unless the connector reports a connection after all.
  auto first = co_await waitFor(outcome, scheduler, kConnectWait);
  if ((first && *first) || connector_.isConnected()) co_return std::string();

  std::string reason;
  if (!launch->exitCode) {
    // Set before the kill so that onCoreExit does not log the exit as unexpected on top of the
    // error below.
    launch->stopping = true;
    process->kill();
    services_.logger.error("[E-CORE-03] core start failed: core did not connect within 15s launch=direct");
    reason = "core did not connect within 15s";
  } else {
    reason = fmt::format("core exited before connecting (code={})", *launch->exitCode);
  }
  // A stopCore during the wait may have emptied process_, and a later start may have filled it
  // again, so it is cleared only if it still holds this attempt's process.
  if (process_ == process) process_.reset();
  launch->process = nullptr;
  // The object goes once the process has ended.
  if (process->state() != QProcess::NotRunning) launch->exited.onDone([process] {});
  co_return "[E-CORE-03] " + reason;
}

// Runs for direct launches, from the finished handler. The code and the output line are stored
// before exited completes, so whoever is waiting on it finds the record filled in.
void CoreLauncher::onCoreExit(const LaunchRef& launch, std::int64_t code) {
  launch->exitCode = code;
  recordCoreOutput(*launch, "exit", fmt::format("code={}", code));
  if (!launch->stopping)
    services_.logger.warn(fmt::format("[E-CORE-03] core process exited code={} launch=direct uptime={}", code,
                                      formatUptime(launch.get(), services_.scheduler().now())));
  launch->exited.complete(code);
}

// The process is taken by value, which keeps it alive in the coroutine across the waits. With a
// launch this takes about 4 s at most: 3 s after SIGTERM and 1 s after SIGKILL. Without one there
// is no exit to wait on, so SIGKILL follows at once if the process still runs.
QCoro::Task<void> CoreLauncher::endProcess(std::shared_ptr<QProcess> process, LaunchRef launch) {
  if (process->state() == QProcess::NotRunning) co_return;
  // SIGTERM lets the core close its listeners; SIGKILL after the wait.
  process->terminate();
  auto& scheduler = services_.scheduler();
  if (launch && co_await waitFor(launch->exited, scheduler, kExitWait)) co_return;
  if (process->state() == QProcess::NotRunning) co_return;
  process->kill();
  if (launch) co_await waitFor(launch->exited, scheduler, 1s);
}

QCoro::Task<bool> CoreLauncher::stopCore(bool restart) {
  const bool wasConnected = connector_.isConnected();
  if (!wasConnected && !process_) co_return false;
  connector_.renewStopSignal();
  // Taken right after the renewal and before the connection is retired, so it is the signal
  // belonging to this stop.
  Completion<bool> stopped = connector_.stopSignal();
  connector_.retireConnection();
  connector_.failPendingRequests();
  co_await helper_.stop();
  if (launch_) launch_->stopping = true;
  if (process_) {
    // Moved out before the next co_await, so a second stopCore running meanwhile does not end the
    // same process again.
    auto process = std::move(process_);
    process_.reset();
    // The current record may describe another launch, such as one through the helper. Its exit
    // would then say nothing about this process, so none is passed on.
    LaunchRef launch = launch_ && launch_->process == process.get() ? launch_ : nullptr;
    if (launch) launch->process = nullptr;
    co_await endProcess(process, launch);
  }
  // A restart waits for the stop signal, and its value becomes the result. Without an earlier
  // connection that wait is skipped.
  if (restart && wasConnected) co_return co_await stopped;
  co_return true;
}

// The core is stopped before the server closes. If the server never came up there is nothing to
// close, and the result is still true.
QCoro::Task<bool> CoreLauncher::shutdownConnector() {
  ServerOutcome server = co_await connector_.server();
  co_await stopCore(false);
  if (server.ok()) server.server->close();
  co_return true;
}

QCoro::Task<std::vector<std::string>> CoreLauncher::collectCoreOutputTail(LaunchRef launch) {
  if (!launch) co_return std::vector<std::string>{};
  if (launch->mode.find("helper") != std::string::npos) {
    auto text = co_await helper_.logs();
    if (!text) co_return finishTail({"(helper /logs unavailable)"});
    auto tail = helperLogTail(*text);
    // The finished handler does not exist for a helper launch, so its exit code is taken from the
    // log and kept in the record.
    if (tail.exitCode) launch->exitCode = tail.exitCode;
    co_return tail.lines;
  }
  // The connection can drop shortly before the process's exit is reported. The brief wait lets the
  // last output and the "exit" line arrive, and it is skipped once the code is known or the
  // process was let go.
  if (!launch->exitCode && launch->process) co_await waitFor(launch->exited, services_.scheduler(), 300ms);
  co_return finishTail(std::vector<std::string>(launch->output.begin(), launch->output.end()));
}

}  // namespace tarvix::core
