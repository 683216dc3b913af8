/*
 * Turns each message into one complete console line and a broadcast event for subscribers. Emit
 * makes the two choices separately: the current level decides about the console, while a nonzero
 * listener count decides about the broadcast. WriteLine then builds the time, level and message
 * fields under the console lock and hands the text to the replacement output or to standard
 * output. Subscribe and UnSubscribe copy the broadcast's subscriber count into g_listeners, which
 * the logging templates read before they format anything.
 */
#include "common/log/log.hpp"

#include "common/json.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace krav::log {

namespace {

// Never destroyed: tasks may still log while statics go away.
Observable<Event>& LogObservable() {
  static auto* obs = new Observable<Event>(kSubscriberCapacity);
  return *obs;
}

// mu guards out and also the static time cache in AppendTimestamp. An empty out means standard
// output.
struct Console {
  std::mutex mu;
  std::function<void(std::string_view)> out;
};

Console& console() {
  static auto* c = new Console;
  return *c;
}

// Makes a change to the subscriber list and the store to g_listeners one step. Without it two
// concurrent calls could store their counts in reverse order, leaving 0 while a subscriber
// remains, and messages below the console level would never reach it.
std::mutex& subscribeMutex() {
  static auto* m = new std::mutex;
  return *m;
}

bool ColorsForced() {
  // Read once, at the first console line; later changes to the environment have no effect. A
  // variable set to the empty string also forces colors.
  static const bool forced = [] {
    const char* v = std::getenv("CLICOLOR_FORCE");
    return v != nullptr && std::string_view(v) != "0";
  }();
  return forced;
}

void WriteStdout(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken console
    }
    // write may take only part of the text: if 60 of 100 bytes went out, the next round sends the
    // remaining 40.
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// 2026-12-15T19:22:01.123456789+01:00 in local time, "Z" for UTC.
// Only called under the console lock.
void AppendTimestamp(std::string& out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Called under the console lock; localtime_r is slow, so keep the last
  // second's breakdown.
  static time_t cached_sec = -1;
  static tm local{};
  if (ts.tv_sec != cached_sec) {
    localtime_r(&ts.tv_sec, &local);
    cached_sec = ts.tv_sec;
  }
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec, ts.tv_nsec);
  // tm_gmtoff is in seconds, so 19800 gives 330 minutes and "+05:30". The sign is taken before
  // negation because / and % would otherwise yield negative parts: -12600 gives -210, then "-"
  // with 210, hence "-03:30".
  long off = local.tm_gmtoff / 60;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, off / 60, off % 60);
}

// Spaces, '=', ':', quotes and all bytes from 0x80 up are not plain, so any non-ASCII text ends up
// quoted.
bool PlainByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

bool NeedsQuoting(std::string_view s) {
  for (unsigned char c : s)
    if (!PlainByte(c)) return true;
  return false;
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when the
// bytes there are not valid UTF-8.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  // i must be below s.size(), since the lead byte is read before the length check. For E2 82 AC,
  // cp goes 0x2, 0x82, 0x20AC and the result is 3. cp may be changed even when the result is 0.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t len;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and values past
  // U+10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// A double-quoted value: quotes, backslashes, control characters and
// invalid UTF-8 escaped, so one message can never break the line layout.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = DecodeUtf8(s, i, cp);
    if (len == 0) {
      // Only one byte is skipped, so a valid character right after a broken one is still decoded:
      // E2 followed by 'A' becomes \xe2A.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      ++i;
    } else if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {  // C1 controls, line separators
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(cp));
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

void AppendValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s))
    AppendQuoted(out, s);
  else
    out.append(s);
}

std::string_view LevelColor(std::string_view level) {
  if (level == "debug") return "\x1b[37m";
  if (level == "info") return "\x1b[36m";
  if (level == "warning") return "\x1b[33m";
  return "\x1b[31m";  // error, fatal
}

// One console line, written whole so lines of concurrent calls never mix.
void WriteLine(std::string_view level, std::string_view msg) {
  std::string line;
  // 64 covers the uncolored fields around the message: 42 for a time with offset, 14 for "
  // level=warning", 5 for " msg=", two quotes and the line break. Escapes and colors can make the
  // string grow further.
  line.reserve(64 + msg.size());
  auto& c = console();
  std::lock_guard l(c.mu);  // timestamps follow the output order
  line += "time=\"";  // the timestamp holds ':' and so is always quoted
  AppendTimestamp(line);
  line.push_back('"');
  line += " level=";
  if (ColorsForced()) {
    line += LevelColor(level);
    line += level;
    line += "\x1b[0m";
  } else {
    line += level;
  }
  if (!msg.empty()) {
    line += " msg=";
    AppendValue(line, msg);
  }
  line.push_back('\n');
  // The callback runs with the console lock held, so it must not call SetOutput or log anything
  // that reaches the console: the mutex is not recursive.
  if (c.out)
    c.out(line);
  else
    WriteStdout(line);
}

}  // namespace

std::string_view String(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return "debug";
    case LogLevel::INFO: return "info";
    case LogLevel::WARNING: return "warning";
    case LogLevel::ERROR: return "error";
    case LogLevel::SILENT: return "silent";
  }
  return "unknown";
}

// Compares against String, so both directions share one set of names. Only ASCII letters are
// folded and nothing is trimmed: "WARNING" matches, "warn" and " info" do not.
Result<LogLevel> Parse(std::string_view text) {
  std::string lower(text);
  for (auto& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (auto level : {LogLevel::DEBUG, LogLevel::INFO, LogLevel::WARNING, LogLevel::ERROR, LogLevel::SILENT})
    if (lower == String(level)) return level;
  return Error::New("invalid log-level");
}

boost::json::value ToJson(const Event& event) {
  boost::json::object obj;
  obj["LogLevel"] = String(event.LogLevel);
  obj["Payload"] = event.Payload;
  return obj;
}

// SILENT ranks above ERROR, so setting it keeps all four ordinary levels off the console;
// subscribers still get them. Relaxed order suffices because the level guards no other data.
void SetLevel(LogLevel level) { detail::g_level.store(static_cast<int32_t>(level), std::memory_order_relaxed); }

LogLevel Level() { return static_cast<LogLevel>(detail::g_level.load(std::memory_order_relaxed)); }

EventSubscription Subscribe() {
  std::lock_guard l(subscribeMutex());
  auto& obs = LogObservable();
  auto sub = obs.Subscribe();
  detail::g_listeners.store(obs.SubscriberCount(), std::memory_order_relaxed);
  if (!sub.ok()) return nullptr;
  return std::move(sub).value();
}

void UnSubscribe(const EventSubscription& sub) {
  std::lock_guard l(subscribeMutex());
  auto& obs = LogObservable();
  obs.UnSubscribe(sub);
  detail::g_listeners.store(obs.SubscriberCount(), std::memory_order_relaxed);
}

// Waits for a line being written, so once this returns the previous callback is no longer running
// and will not be called again.
void SetOutput(std::function<void(std::string_view)> out) {
  auto& c = console();
  std::lock_guard l(c.mu);
  c.out = std::move(out);
}

namespace detail {

// With the level at INFO and one subscriber, a DEBUG message is published but not printed (0 >= 1
// is false). The event gets a copy when the console still needs the text afterwards, otherwise the
// string is moved.
void Emit(LogLevel level, std::string message) {
  const bool to_console = static_cast<int32_t>(level) >= g_level.load(std::memory_order_relaxed);
  if (g_listeners.load(std::memory_order_relaxed) != 0) {
    if (to_console)
      LogObservable().Publish(Event{level, message});
    else
      LogObservable().Publish(Event{level, std::move(message)});
  }
  if (to_console) WriteLine(String(level), message);
}

void EmitFatal(std::string message) {
  WriteLine("fatal", message);
  // _Exit may leave stdio buffers unwritten, so they are flushed here; the fatal line itself
  // bypasses stdio unless a replacement output uses it.
  std::fflush(nullptr);
  // No static destructors: other threads are still running.
  std::_Exit(1);
}

}  // namespace detail

}  // namespace krav::log
