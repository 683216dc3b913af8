// The rules of the edit dialogs (text, URL, key and value): when "Reset" is
// offered, what "Submit" does with the text, and the message under a field.
#pragma once

#include <QtCore/QString>

#include <optional>

namespace tarvix::widgets {

// "Reset" stands only while a reset value is given and the text differs.
bool offersReset(const std::optional<QString>& resetValue, const QString& text);

// The URL dialog's "Submit" closes only with a text; an empty one does
// nothing (there is no other check).
bool urlSubmits(const QString& text);

// The message under a key or value field: the field's own validator speaks
// first; when it is content, an empty text is refused with `emptyTip`.
std::optional<QString> keyValueFieldMessage(const std::optional<QString>& validatorMessage, const QString& text,
                                            const QString& emptyTip);

}  // namespace tarvix::widgets
