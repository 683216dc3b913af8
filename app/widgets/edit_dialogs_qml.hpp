// The edit dialogs' rules for QML (`EditRules`): undefined, null and ""
// from a validator all mean "no message"; an undefined or null reset value
// means no "Reset".
#pragma once

#include "widgets/edit_dialogs.hpp"

#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

class EditRulesQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(EditRules)
  QML_SINGLETON
 public:
  using QObject::QObject;

  Q_INVOKABLE bool offersReset(const QVariant& resetValue, const QString& text) const {
    return widgets::offersReset(textOf(resetValue), text);
  }
  Q_INVOKABLE bool urlSubmits(const QString& text) const { return widgets::urlSubmits(text); }
  // The message, or "" for none.
  Q_INVOKABLE QString keyValueFieldMessage(const QVariant& validatorMessage, const QString& text,
                                           const QString& emptyTip) const {
    return widgets::keyValueFieldMessage(textOf(validatorMessage), text, emptyTip).value_or(QString());
  }
  // What a validator said, as the message under the field ("" for none).
  Q_INVOKABLE QString messageOf(const QVariant& validatorMessage) const {
    return textOf(validatorMessage).value_or(QString());
  }

 private:
  static std::optional<QString> textOf(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return std::nullopt;
    return v.toString();
  }
};

}  // namespace tarvix::widgets
