/*
 * Joins the error and stack of a failed start into one plain text report and puts it on the
 * clipboard when copyDetails is called.
 */
#include "shell/init_failure.hpp"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

namespace tarvix::shell {

std::string initFailureDetails(std::string_view error, std::string_view stack) {
  std::string out = "=== ERROR ===\n";
  out += error;
  out += "\n\n=== STACK TRACE ===\n";
  out += stack;
  return out;
}

void InitFailure::copyDetails() const {
  std::string text = initFailureDetails(error_.toStdString(), stack_.toStdString());
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

}  // namespace tarvix::shell
