// The app's two logs: the in-app list shown on the logs page (`Log` entries
// in a `BoundedList`) and the log file in the app's data folder
// (`AppLogger`). Texts pass through redactSecrets before they reach either.
#pragma once

#include "common/result.hpp"
#include "foundation/datetime.hpp"
#include "foundation/enums.hpp"
#include "foundation/record.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvix::foundation {

namespace json {
template <class X>
struct WriteOnly;
struct RedactedText;
}  // namespace json

// One entry of the in-app log. Read from the core's log events, it takes
// the present local time whatever the event says.
struct Log final : Record<Log> {
  LogLevel logLevel = LogLevel::info;
  std::string payload;
  std::string dateTime = nowText();

  // An info entry with the text as it is (redacted).
  static Log app(std::string_view text);

  static constexpr auto describe() {
    return record("Log", field("logLevel", &Log::logLevel).key("LogLevel"),
                  field("payload", &Log::payload).key("Payload").via<json::RedactedText>(),
                  field("dateTime", &Log::dateTime).via<json::WriteOnly<std::string>>());
  }
};

// A list that keeps at most `capacity` of its newest items (0: no limit).
// Copies of the object share the item storage; `copy()` makes a new object
// over the same storage, which compares unequal to the old one, so holders
// can publish a change without copying the items.
template <class T>
class BoundedList {
 public:
  explicit BoundedList(std::int64_t capacity = 0, std::optional<std::vector<T>> items = std::nullopt)
      : capacity_(capacity < 0 ? 0 : capacity),
        items_(std::make_shared<std::deque<T>>()),
        identity_(std::make_shared<const char>()) {
    if (items)
      for (auto& item : *items) items_->push_back(std::move(item));
    trim();
  }

  void add(T item) {
    items_->push_back(std::move(item));
    trim();
  }
  void clear() { items_->clear(); }
  BoundedList copy() const {
    BoundedList b = *this;
    b.identity_ = std::make_shared<const char>();
    return b;
  }
  // The items, oldest first.
  std::vector<T> list() const { return std::vector<T>(items_->begin(), items_->end()); }
  std::size_t size() const { return items_->size(); }
  std::int64_t capacity() const { return capacity_; }

  friend bool operator==(const BoundedList& a, const BoundedList& b) {
    return a.identity_ == b.identity_;
  }
  friend std::size_t hashValue(const BoundedList& b) {
    return hashMix(reinterpret_cast<std::uintptr_t>(b.identity_.get()));
  }
  friend void appendText(std::string& out, const BoundedList& b) {
    out += "BoundedList<" + typeNameOf<T>() + ">(capacity: " + std::to_string(b.capacity_) +
           ", length: " + std::to_string(b.size()) + ")";
  }

 private:
  void trim() {
    if (capacity_ == 0) return;
    while (items_->size() > static_cast<std::size_t>(capacity_)) items_->pop_front();
  }

  std::int64_t capacity_;
  std::shared_ptr<std::deque<T>> items_;
  std::shared_ptr<const char> identity_;
};

// The in-app log: until the app controller attaches (the end of the
// start-up step "attach") notes are dropped; afterwards each note goes to
// the installed sink, which adds it to the logs list in place.
using AppLogSink = std::function<void(const Log&)>;
void attachAppLog(AppLogSink sink);
void detachAppLog();
// Adds "[APP] " + text at the level.
void appLog(std::string_view text, LogLevel level = LogLevel::info);

// The export name of the in-app log list: "Tessarvind_YYYY-MM-DD.log".
std::string logFileName();
// The display name with each run of \ / : * ? " < > | and white space
// replaced by one "_".
std::string fileSafeAppName(std::string_view name);
std::string fileSafeAppName();

// The app's log file. Every call returns at once; the file operations run
// one after another, in call order, on the logger's own worker (the write
// chain). Lines read "2025-03-07 09:05:02.041 [INFO] text". Failures of the
// file operations are swallowed: logging never fails its caller.
class AppLogger {
 public:
  // Where the logs folder is; asked once, on the first file operation.
  using LogsDirectory = std::function<krav::Result<std::string>()>;

  explicit AppLogger(LogsDirectory logsDirectory);
  ~AppLogger();
  AppLogger(const AppLogger&) = delete;
  AppLogger& operator=(const AppLogger&) = delete;

  // The logger of the process, over AppPaths' logs folder.
  static AppLogger& instance();

  static constexpr std::int64_t kTrimAboveBytes = 1'048'576;
  static constexpr std::size_t kKeepCharacters = 524'288;
  static constexpr std::size_t kMaxReadLines = 800;

  void info(std::string_view text);
  void warn(std::string_view text);
  // text, then " | error: " and the error, then a line feed and the stack.
  void error(std::string_view text, std::optional<std::string> error = std::nullopt,
             std::optional<std::string> stack = std::nullopt);
  // "[area] action key=value ..." at info, the fields in their order.
  void event(std::string_view area, std::string_view action,
             const std::vector<std::pair<std::string, std::string>>& fields = {});
  void write(AppLogLevel level, std::string_view text);

  // Empties the file; the future completes once it is empty.
  std::shared_future<void> clear();
  // Over 1,048,576 bytes the file keeps its last 524,288 characters under a
  // "===== log trimmed @ <time> =====" line.
  std::shared_future<void> trimIfNeeded();
  // Completes once every operation queued before it has run.
  std::shared_future<void> flush();

  // The last 800 lines of the file without trailing blank lines; none when
  // there is no file, an empty list on any error.
  std::optional<std::vector<std::string>> readLogLines();
  // The file's path, the file and its folders created when missing.
  std::optional<std::string> ensureLogFile();
  static std::string exportFileName();

  // Copies the log file to the place the user picks (starting in the
  // downloads folder); true when a place was picked. The file stays.
  bool exportAppLog(const std::function<std::optional<std::string>(std::string_view)>& saveDialog);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Their code is compiled once, in logging.cpp.
extern template struct RecordImpl<Log>;

}  // namespace tarvix::foundation
