// The process-wide logger.
//
// Every message goes to the console when its level passes the current level,
// and, whatever the level, as an Event to every subscriber of the log
// broadcast (the bridge's forwarder, the REST log stream). A message is only
// formatted when one of the two wants it, so a filtered-out call with nobody
// listening costs two relaxed loads. Logging never waits for a subscriber:
// a subscriber that falls 200 events behind loses the newer ones.
#pragma once

#include "common/context.hpp"
#include "common/json_fwd.hpp"
#include "common/log/observable.hpp"
#include "common/result.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace krav::log {

enum class LogLevel : int32_t {
  DEBUG = 0,
  INFO,
  WARNING,
  ERROR,
  SILENT,
};

// "debug", "info", "warning", "error", "silent"; "unknown" for other values.
std::string_view String(LogLevel level);
// Lower-cases its input; anything but the five texts fails with
// "invalid log-level".
Result<LogLevel> Parse(std::string_view text);

// One log message as the subscribers see it.
struct Event {
  ::krav::log::LogLevel LogLevel = ::krav::log::LogLevel::INFO;
  std::string Payload;

  // The level's text.
  std::string_view Type() const { return String(LogLevel); }
};

// {"LogLevel": "info", "Payload": "..."}
boost::json::value ToJson(const Event& event);

using EventSubscription = Subscription<Event>;

void SetLevel(LogLevel level);
LogLevel Level();

// A subscription to the log broadcast (nullptr only if it was closed, which
// does not happen in the running core).
EventSubscription Subscribe();
// Ends the subscription and closes its queue; unknown ones are ignored.
void UnSubscribe(const EventSubscription& sub);

// Replaces the console output (tests); each call gets one whole line with
// its line break. nullptr restores standard output.
void SetOutput(std::function<void(std::string_view)> out);

namespace detail {

inline std::atomic<int32_t> g_level{static_cast<int32_t>(LogLevel::INFO)};
inline std::atomic<size_t> g_listeners{0};

inline bool Wanted(LogLevel level) {
  return static_cast<int32_t>(level) >= g_level.load(std::memory_order_relaxed) ||
         g_listeners.load(std::memory_order_relaxed) != 0;
}

// Publishes the event and writes the console line as the level allows.
void Emit(LogLevel level, std::string message);
[[noreturn]] void EmitFatal(std::string message);

template <class... Args>
void Log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  if (!Wanted(level)) return;
  Emit(level, fmt::vformat(format, fmt::make_format_args(args...)));
}

}  // namespace detail

// fmt-style ("{}") formatting; no line break is added.
template <class... Args>
void Debugln(fmt::format_string<Args...> format, Args&&... args) {
  detail::Log(LogLevel::DEBUG, format, std::forward<Args>(args)...);
}
template <class... Args>
void Infoln(fmt::format_string<Args...> format, Args&&... args) {
  detail::Log(LogLevel::INFO, format, std::forward<Args>(args)...);
}
template <class... Args>
void Warnln(fmt::format_string<Args...> format, Args&&... args) {
  detail::Log(LogLevel::WARNING, format, std::forward<Args>(args)...);
}
template <class... Args>
void Errorln(fmt::format_string<Args...> format, Args&&... args) {
  detail::Log(LogLevel::ERROR, format, std::forward<Args>(args)...);
}

// Writes the message to the console at level "fatal" whatever the current
// level, sends no event and ends the process with status 1.
template <class... Args>
[[noreturn]] void Fatalln(fmt::format_string<Args...> format, Args&&... args) {
  detail::EmitFatal(fmt::vformat(format, fmt::make_format_args(args...)));
}

// The logger handed to network libraries (stream multiplexer, TUN stack,
// protocol clients and servers). Each operation joins its values the way Go's
// fmt.Sprint does (texts as they are, other values in their "{}" form, a
// blank between two neighbours of which neither is a text) and logs the
// joined text unchanged.
class NetLogger {
 public:
  explicit constexpr NetLogger(bool demoteInfo) : demote_info_(demoteInfo) {}

  template <class... A> void Trace(const A&... a) const { Join(LogLevel::DEBUG, a...); }
  template <class... A> void Debug(const A&... a) const { Join(LogLevel::DEBUG, a...); }
  template <class... A> void Info(const A&... a) const { Join(InfoLevel(), a...); }
  template <class... A> void Warn(const A&... a) const { Join(LogLevel::WARNING, a...); }
  template <class... A> void Error(const A&... a) const { Join(LogLevel::ERROR, a...); }

  // The context is not used.
  template <class... A> void TraceContext(const ContextPtr&, const A&... a) const { Trace(a...); }
  template <class... A> void DebugContext(const ContextPtr&, const A&... a) const { Debug(a...); }
  template <class... A> void InfoContext(const ContextPtr&, const A&... a) const { Info(a...); }
  template <class... A> void WarnContext(const ContextPtr&, const A&... a) const { Warn(a...); }
  template <class... A> void ErrorContext(const ContextPtr&, const A&... a) const { Error(a...); }

  // The Sprint-style join, without logging.
  template <class... A>
  static std::string Sprint(const A&... a) {
    std::string out;
    bool prev_text = true;  // no blank before the first operand
    (Append(out, prev_text, a), ...);
    return out;
  }

 private:
  template <class V>
  static constexpr bool IsText =
      std::is_convertible_v<const V&, std::string_view> && !std::is_same_v<V, std::nullptr_t>;

  template <class V>
  static void Append(std::string& out, bool& prev_text, const V& v) {
    constexpr bool text = IsText<V>;
    if (!text && !prev_text) out.push_back(' ');
    if constexpr (text) {
      if constexpr (std::is_pointer_v<V>) {
        if (v == nullptr) {  // a null C string reads as empty
          prev_text = true;
          return;
        }
      }
      out.append(std::string_view(v));
    } else
      fmt::format_to(std::back_inserter(out), "{}", v);
    prev_text = text;
  }

  LogLevel InfoLevel() const { return demote_info_ ? LogLevel::DEBUG : LogLevel::INFO; }

  template <class... A>
  void Join(LogLevel level, const A&... a) const {
    if (!detail::Wanted(level)) return;
    detail::Emit(level, Sprint(a...));
  }

  bool demote_info_;
};

// The adapter used everywhere but in the libraries' inbound handlers.
inline constexpr NetLogger kNetLogger{false};
// The adapter of the inbound handlers of protocol servers: Info becomes Debug.
inline constexpr NetLogger kNetInboundLogger{true};

}  // namespace krav::log

template <>
struct fmt::formatter<krav::log::LogLevel> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(krav::log::LogLevel level, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(krav::log::String(level), ctx);
  }
};
