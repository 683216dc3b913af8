// The routes as C++ reaches them: the QML message dialog of the singleton
// `Routes` on the app's root navigator, for the controller's notices.
#pragma once

#include <QtCore/QString>

#include <functional>
#include <optional>

class QQmlEngine;

namespace tarvix::widgets {

// Shows the message dialog; `done` gets true (Confirm), false (Cancel) or
// none (barrier or Escape). False, and `done` is never called, when there
// is no root navigator yet.
bool openMessageDialog(QQmlEngine& engine, const QString& title, const QString& text, bool cancelable,
                       std::function<void(std::optional<bool>)> done);

}  // namespace tarvix::widgets
