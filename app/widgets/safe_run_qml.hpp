// The failure step of the QML `Routes.safeRun`, the same one the C++ guarded
// runs use (singleton `SafeRun`): report(title or null, error, trace,
// silent) logs the warning and shows a silent failure as a toast through
// GlobalState; for a dialog it answers {title, text} and the caller opens
// the message dialog.
#pragma once

#include "widgets/global_state.hpp"
#include "widgets/safe_run.hpp"

#include <QtCore/QObject>
#include <QtCore/QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

class SafeRunQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(SafeRun)
  QML_SINGLETON

 public:
  using QObject::QObject;

  Q_INVOKABLE QVariantMap report(const QVariant& title, const QString& error, const QString& trace, bool silent) {
    QVariantMap dialog;
    FailureDisplay display{[this](std::string_view text) {
                             const QString shown = QString::fromUtf8(text.data(), qsizetype(text.size()));
                             GlobalState::instance().notifyMessage(text);
                             emit toasted(shown);
                           },
                           [&dialog](std::string_view heading, std::string_view text) {
                             dialog.insert("title", QString::fromUtf8(heading.data(), qsizetype(heading.size())));
                             dialog.insert("text", QString::fromUtf8(text.data(), qsizetype(text.size())));
                           }};
    std::optional<std::string> named;
    if (title.isValid() && !title.isNull()) named = title.toString().toStdString();
    reportSafeRunFailure({named, error.toStdString(), trace.toStdString(), silent}, display);
    return dialog;
  }

 signals:
  // Each toast handed to GlobalState.
  void toasted(const QString& text);
};

}  // namespace tarvix::widgets
