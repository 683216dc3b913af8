// The failure step of a guarded user action, shared by the widgets'
// `safeRun` and the app controller's guarded runs: one warning in the
// in-app log ("<title> ===> <error>, <trace>", "null" for no title) and the
// error shown to the user, as a toast when silent, else in the message
// dialog. The log redacts its lines; the texts shown are redacted here when
// they carry a URL: a subscription's token must not reach the screen (and
// screenshots of it) through an error text.
#pragma once

#include "common/result.hpp"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::widgets {

struct SafeRunFailure {
  std::optional<std::string> title;
  std::string error;
  std::string trace;
  bool silent = true;
};

// Where the failure is shown. Unset members show nothing.
struct FailureDisplay {
  std::function<void(std::string_view text)> toast;
  std::function<void(std::string_view title, std::string_view text)> dialog;
};

// A text with "://" in it, redacted; any other text as it is.
std::string redactUrlText(std::string_view text);
// The warning line (before the log's own redaction).
std::string safeRunLogLine(const SafeRunFailure& failure);
// Logs the warning and shows the error (dialog title: the title, else "tip").
void reportSafeRunFailure(const SafeRunFailure& failure, const FailureDisplay& display);

// The toast through GlobalState::notifyMessage, the dialog through the
// given opener (the QML message dialog in the app).
FailureDisplay globalFailureDisplay(std::function<void(std::string_view, std::string_view)> dialog = {});

struct SafeRunHooks {
  std::optional<std::string> title;
  std::function<void()> onStart;
  std::function<void()> onEnd;
  bool silent = true;
};

// Runs the action: its value, or none when it failed (reported as above).
// `onEnd` runs either way; an exception from the report itself still
// runs it and then reaches the caller.
template <class T>
QCoro::Task<std::optional<T>> safeRun(std::function<QCoro::Task<krav::Result<T>>()> action, SafeRunHooks hooks,
                                      FailureDisplay display) {
  if (hooks.onStart) hooks.onStart();
  krav::Error failure;
  try {
    auto running = action();
    auto result = co_await std::move(running);
    if (result) {
      if (hooks.onEnd) hooks.onEnd();
      co_return std::move(*result);
    }
    failure = result.error();
  } catch (const std::exception& e) {
    failure = krav::Error::New(e.what());
  }
  try {
    reportSafeRunFailure({hooks.title, failure.Message(), "", hooks.silent}, display);
  } catch (...) {
    if (hooks.onEnd) hooks.onEnd();
    throw;
  }
  if (hooks.onEnd) hooks.onEnd();
  co_return std::nullopt;
}

}  // namespace tarvix::widgets
