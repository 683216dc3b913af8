/*
 * Reports a failed user action in two places: the full line with its trace goes to the log, the
 * error without the trace to the user.
 */
#include "widgets/safe_run.hpp"

#include "foundation/logging.hpp"
#include "foundation/redact.hpp"
#include "l10n/l10n_delegate.hpp"
#include "widgets/global_state.hpp"

namespace tarvix::widgets {

std::string redactUrlText(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return std::string(text);
  return foundation::redactSecrets(text);
}

std::string safeRunLogLine(const SafeRunFailure& failure) {
  return failure.title.value_or("null") + " ===> " + failure.error + ", " + failure.trace;
}

void reportSafeRunFailure(const SafeRunFailure& failure, const FailureDisplay& display) {
  // The in-app log redacts every line itself.
  foundation::appLog(safeRunLogLine(failure), foundation::LogLevel::warning);
  const std::string text = redactUrlText(failure.error);
  // One display is used, never both, and if the chosen one is unset the failure is only logged.
  if (failure.silent) {
    if (display.toast) display.toast(text);
  } else if (display.dialog) {
    // The fallback title is looked up when the failure is reported, so it follows the localisation
    // current at that time.
    display.dialog(failure.title ? redactUrlText(*failure.title) : l10n::appL10n().tip().toStdString(), text);
  }
}

FailureDisplay globalFailureDisplay(std::function<void(std::string_view, std::string_view)> dialog) {
  return {[](std::string_view text) { GlobalState::instance().notifyMessage(text); }, std::move(dialog)};
}

}  // namespace tarvix::widgets
