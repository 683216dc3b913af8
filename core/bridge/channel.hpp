// The app channel: the one connection KravCore opens back to the app, read as
// JSON lines (one action each) and written as JSON lines (replies and pushed
// events). Every action runs on a task of its own; replies therefore come in
// completion order and the app matches them by id.
#pragma once

#include "common/async.hpp"

#include <boost/json/value.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace krav::bridge {

// One request of the app.
struct Action {
  std::string id;
  std::string method;
  boost::json::value data;
};

// Decodes one line (surrounding white space ignored) as an Action.
Result<Action> DecodeAction(std::string_view line);

// A reply (or, without a claim, a pushed event). The wire keys are written in
// the order id, method, data, code.
struct ActionResult {
  std::string id;
  std::string method;
  boost::json::value data;
  int code = 0;
  // The reply-once flag; pushed events have none.
  std::shared_ptr<std::atomic<bool>> sent;

  // Claims the reply and writes it with code 0; later claims write nothing.
  void success(boost::json::value value);
  // The same with data given as its JSON text (a large reply built as text
  // costs no value tree of its own).
  void successText(std::string json);
  // Claims the reply and writes it with code -1.
  void error(boost::json::value value);
  // Encodes the four wire fields and writes them as one line.
  void send() const;

 private:
  bool claim();
  void sendText(std::string_view dataJson) const;
};
using ActionResultPtr = std::shared_ptr<ActionResult>;

// The JSON text of the four wire fields.
std::string EncodeResult(const ActionResult& result);
// The same with the data given as JSON text.
std::string EncodeResult(const ActionResult& result, std::string_view dataJson);

// Queues one line for the app (the line feed is appended); dropped while no
// connection exists. Lines of different callers never interleave and the
// caller never waits for the app: events are dropped (and counted) while
// the app leaves thousands of them unread, replies are always kept.
enum class LineKind { Reply, Event };
void send(std::string bytes, LineKind kind = LineKind::Reply);
// Events dropped so far because the app did not read.
uint64_t DroppedEvents();

// Pushes an event ("log", "delay", "request", "loaded") to the app.
void PushMessage(std::string_view type, boost::json::value data);

// One diagnostic line on standard error: "<local time> [ipc] <message>".
void ipcLogLine(std::string_view message);
template <class... Args>
void ipcLog(fmt::format_string<Args...> format, Args&&... args) {
  ipcLogLine(fmt::vformat(format, fmt::make_format_args(args...)));
}

// Writes the failure of a guarded task to standard error (with a stack) and
// to the core log.
void logPanic(std::string_view label, std::string_view what);

using OnFailure = std::function<void(const std::string& text)>;

// Runs body under the guard: a failure is reported and, when onFailure is
// given, handed to it as "internal panic: <failure>"; it never ends the process.
awaitable<void> recoverTo(std::string label, awaitable<void> body, OnFailure onFailure = nullptr);

// Starts body on a new task under the guard.
void safeGo(std::string label, awaitable<void> body, OnFailure onFailure = nullptr);

// The handler table entry point: runs one action to its reply.
using ActionHandler = std::function<awaitable<void>(Action action, ActionResultPtr result)>;

// What the exit sequence runs to release the core; replaced by the bridge
// state at start and by tests.
void SetShutdownHandler(std::function<void()> handler);

// The exit sequence: runs the shutdown handler once and waits for it at most
// 3 s. A caller that comes during the first run waits for it.
void releaseOnExit();

// Connects to the target (a decimal port on 127.0.0.1, else a Unix-domain
// socket path) and serves actions through handler until the connection ends;
// then runs the exit sequence. A failed connection gives its error.
Status startServer(const std::string& target, ActionHandler handler);

// Blocks the interrupt and termination signals in the calling thread (call
// it first in main, so every later thread inherits the mask) and starts the
// thread that waits for them: the first one runs the exit sequence and ends
// the process with code 0.
void exitOnTermination();

// Ends the process at once with code, without the exit sequence; the cache
// file's pending batch is committed and standard output and error are
// flushed first.
[[noreturn]] void ExitProcess(int code);

}  // namespace krav::bridge
