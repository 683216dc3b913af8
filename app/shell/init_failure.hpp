// What the init-failure page shows and copies.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include <string>
#include <string_view>

namespace tarvix::shell {

// "=== ERROR ===", the error, a blank line, "=== STACK TRACE ===", the
// stack, each header followed by a line break.
std::string initFailureDetails(std::string_view error, std::string_view stack);

class InitFailure : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("given by the entry")
  Q_PROPERTY(QString error READ error CONSTANT)
  Q_PROPERTY(QString stack READ stack CONSTANT)
 public:
  InitFailure(QString error, QString stack, QObject* parent = nullptr)
      : QObject(parent), error_(std::move(error)), stack_(std::move(stack)) {}
  QString error() const { return error_; }
  QString stack() const { return stack_; }
  // Puts the details on the clipboard.
  Q_INVOKABLE void copyDetails() const;

 private:
  QString error_;
  QString stack_;
};

}  // namespace tarvix::shell
