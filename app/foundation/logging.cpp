/*
 * Delivers notes to an in-app sink and writes timestamped lines to a log file. A note runs the
 * sink at once, on the caller's thread, under one process-wide mutex. File lines, clearing and
 * trimming become queued operations that a single worker runs in order, so they never overlap.
 * Reading and exporting run on the caller's thread and share only the cached path with the worker,
 * so a caller that needs the latest lines waits on flush() first.
 */
#include "foundation/logging.hpp"

#include "foundation/app_info.hpp"
#include "foundation/json.hpp"
#include "foundation/paths.hpp"
#include "foundation/redact.hpp"

#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace tarvix::foundation {

namespace fs = std::filesystem;

namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}
// Callers hold sinkMutex() while they use the reference; an empty function means nothing is
// attached.
AppLogSink& sink() {
  static AppLogSink s;
  return s;
}

constexpr std::string_view levelWord(AppLogLevel l) {
  switch (l) {
    case AppLogLevel::info: return "INFO";
    case AppLogLevel::warn: return "WARN";
    case AppLogLevel::error: return "ERROR";
  }
  return "INFO";
}

// The byte offset at which the last `keep` code points of the text start.
std::size_t lastCharactersOffset(const std::string& text, std::size_t keep) {
  std::size_t count = 0;
  std::size_t i = text.size();
  while (i > 0 && count < keep) {
    --i;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only lead bytes count. For the
    // bytes 61 C3 A9 62 and keep 2, the scan counts 62, passes A9, counts C3 and returns 1. A
    // shorter text returns 0.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return i;
}

bool isBlank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

Log Log::app(std::string_view text) {
  Log l;
  l.payload = redactSecrets(text);
  return l;
}

namespace json {
krav::Status RedactedText::read(const bj::value& v, std::string& out, std::string_view key) {
  if (!v.is_string()) return typeError(key, "String", v);
  out = redactSecrets(v.get_string());
  return {};
}
}  // namespace json

void attachAppLog(AppLogSink s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

// The empty sink makes appLog return early. Sharing its mutex, this returns only after a sink call
// in progress has ended.
void detachAppLog() { attachAppLog({}); }

void appLog(std::string_view text, LogLevel level) {
  std::lock_guard lock(sinkMutex());
  if (!sink()) return;
  Log l;
  l.logLevel = level;
  l.payload = redactSecrets("[APP] " + std::string(text));
  // Runs with the mutex held, so the sink must not call appLog, attachAppLog or detachAppLog:
  // std::mutex is not recursive.
  sink()(l);
}

std::string logFileName() {
  return std::string(kAppDisplayName) + "_" + formatDate(DateTime::now()) + ".log";
}

std::string fileSafeAppName(std::string_view name) {
  auto unsafe = [](char c) {
    return std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos ||
           std::isspace(static_cast<unsigned char>(c));
  };
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    // A whole run gives one mark: "a: b" becomes "a_b".
    if (unsafe(name[i])) {
      while (i < name.size() && unsafe(name[i])) ++i;
      out += '_';
    } else {
      out += name[i++];
    }
  }
  return out;
}

std::string fileSafeAppName() { return fileSafeAppName(kAppDisplayName); }

// The write chain: one worker runs the queued file operations in order.
struct AppLogger::Impl {
  explicit Impl(LogsDirectory dir) : logsDirectory(std::move(dir)), worker([this] { run(); }) {}
  ~Impl() {
    {
      // Without the mutex the change could fall between the worker's check and its wait; the
      // wake-up would be lost and join() would hang.
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    worker.join();
  }

  std::shared_future<void> enqueue(std::function<void()> op);
  void run();
  std::optional<std::string> logFilePath();
  void appendLine(const std::string& line);
  void truncateLogFile();
  void trimStep();

  LogsDirectory logsDirectory;
  // Guards pathKnown and path, which both the worker and the reading or exporting threads use.
  std::mutex pathMu;
  bool pathKnown = false;
  std::optional<std::string> path;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::packaged_task<void()>> queue;
  bool stopping = false;
  std::thread worker;  // last: it starts running at construction
};

AppLogger::AppLogger(LogsDirectory logsDirectory)
    : impl_(std::make_unique<Impl>(std::move(logsDirectory))) {}

AppLogger::~AppLogger() = default;

AppLogger& AppLogger::instance() {
  static AppLogger logger([] { return AppPaths::instance().logsDirectory(); });
  return logger;
}

std::shared_future<void> AppLogger::Impl::enqueue(std::function<void()> op) {
  std::packaged_task<void()> task([op = std::move(op)] {
    try {
      op();
    } catch (...) {
      // A failed file operation loses only itself.
    }
  });
  // Taken before the task moves into the queue. Exceptions are swallowed above, so the future
  // tells that the operation has run, not that it succeeded.
  std::shared_future<void> done = task.get_future().share();
  {
    std::lock_guard lock(mu);
    queue.push_back(std::move(task));
  }
  cv.notify_one();
  return done;
}

void AppLogger::Impl::run() {
  while (true) {
    std::packaged_task<void()> task;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping, and everything written
      task = std::move(queue.front());
      queue.pop_front();
    }
    // Runs outside the lock, so callers can keep queueing during slow file work.
    task();
  }
}

std::optional<std::string> AppLogger::Impl::logFilePath() {
  std::lock_guard lock(pathMu);
  if (pathKnown) return path;
  auto dir = logsDirectory();
  if (!dir) return std::nullopt;  // asked again next time
  path = (fs::path(*dir) / (fileSafeAppName() + ".log")).string();
  pathKnown = true;
  return path;
}

void AppLogger::info(std::string_view text) { write(AppLogLevel::info, text); }
void AppLogger::warn(std::string_view text) { write(AppLogLevel::warn, text); }

void AppLogger::error(std::string_view text, std::optional<std::string> error,
                      std::optional<std::string> stack) {
  std::string t(text);
  if (error) t += " | error: " + *error;
  if (stack) t += "\n" + *stack;
  write(AppLogLevel::error, t);
}

void AppLogger::event(std::string_view area, std::string_view action,
                      const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string t = "[" + std::string(area) + "] " + std::string(action);
  if (!fields.empty()) {
    for (const auto& [key, value] : fields) t += " " + key + "=" + value;
  }
  write(AppLogLevel::info, t);
}

void AppLogger::write(AppLogLevel level, std::string_view text) {
  // Taken at the call, so a line that waits in the queue keeps the time of its event. The text is
  // copied below because the caller's view may be gone by the time the worker runs.
  std::string stamp = logTimestamp(DateTime::now());
  Impl* impl = impl_.get();
  impl->enqueue([impl, level, stamp = std::move(stamp), text = std::string(text)] {
    impl->appendLine(stamp + " [" + std::string(levelWord(level)) + "] " + redactSecrets(text) + "\n");
  });
}

void AppLogger::Impl::appendLine(const std::string& line) {
  auto path = logFilePath();
  if (!path) return;
  // Opened anew for each line, so the next line lands in the new file after trimStep has replaced
  // the old one.
  std::ofstream out(*path, std::ios::binary | std::ios::app);
  out << line;
  out.flush();
}

std::shared_future<void> AppLogger::clear() {
  Impl* impl = impl_.get();
  // Queued like the lines: those written before the call are erased, those written after it stay.
  return impl->enqueue([impl] { impl->truncateLogFile(); });
}

void AppLogger::Impl::truncateLogFile() {
  auto path = logFilePath();
  std::error_code ec;
  if (!path || !fs::exists(*path, ec)) return;
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
}

std::shared_future<void> AppLogger::trimIfNeeded() {
  Impl* impl = impl_.get();
  return impl->enqueue([impl] { impl->trimStep(); });
}

void AppLogger::Impl::trimStep() {
  auto path = logFilePath();
  std::error_code ec;
  if (!path || !fs::exists(*path, ec)) return;
  auto size = fs::file_size(*path, ec);
  if (ec || size <= static_cast<std::uintmax_t>(kTrimAboveBytes)) return;
  std::string text;
  {
    std::ifstream in(*path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  // The limit above is in bytes, the part kept in characters. An ASCII log of 1,048,577 bytes is
  // cut at offset 524,289, which may be in the middle of a line.
  std::string kept = text.substr(lastCharactersOffset(text, kKeepCharacters));
  std::string content =
      "===== log trimmed @ " + logTimestamp(DateTime::now()) + " =====\n" + std::move(kept);
  // Replace the file whole, so a failure leaves the untrimmed log.
  fs::path temp = fs::path(*path);
  temp += ".trim";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // Tested after close(), which flushes, so a failed last write is seen before the log is
    // replaced.
    if (!out) {
      fs::remove(temp, ec);
      return;
    }
  }
  fs::rename(temp, *path, ec);
  if (ec) fs::remove(temp, ec);
}

std::shared_future<void> AppLogger::flush() {
  return impl_->enqueue([] {});
}

std::optional<std::vector<std::string>> AppLogger::readLogLines() {
  auto path = impl_->logFilePath();
  if (!path) return std::vector<std::string>{};
  std::error_code ec;
  if (!fs::exists(*path, ec)) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::vector<std::string>{};
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The text after the last line feed is also a line: "a\nb\n" gives "a", "b" and "", and the loop
  // below then drops the blank end. Blank lines between others stay.
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  while (!lines.empty() && isBlank(lines.back())) lines.pop_back();
  if (lines.size() > kMaxReadLines)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kMaxReadLines));
  // At most the newest kMaxReadLines remain: of 1000 lines the first 200 are dropped.
  return lines;
}

std::optional<std::string> AppLogger::ensureLogFile() {
  auto path = impl_->logFilePath();
  if (!path) return std::nullopt;
  std::error_code ec;
  fs::create_directories(fs::path(*path).parent_path(), ec);
  if (ec) return std::nullopt;
  if (!fs::exists(*path, ec)) {
    // Append mode creates a missing file but keeps the content if the worker has created it since
    // the check.
    std::ofstream out(*path, std::ios::binary | std::ios::app);
    if (!out) return std::nullopt;
  }
  return path;
}

std::string AppLogger::exportFileName() { return fileSafeAppName() + ".log"; }

bool AppLogger::exportAppLog(
    const std::function<std::optional<std::string>(std::string_view)>& saveDialog) {
  auto path = ensureLogFile();
  if (!path) return false;
  auto chosen = saveDialog(exportFileName());
  if (!chosen) return false;
  std::error_code ec;
  // Replaces a file already at the chosen place. A failed copy returns false, just as a cancelled
  // dialog does.
  fs::copy_file(*path, *chosen, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

// Matches the extern template in the header, and needs json.hpp, which defines the read and write
// bodies.
template struct RecordImpl<Log>;

}  // namespace tarvix::foundation
