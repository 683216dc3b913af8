/*
 * Answers the edit dialogs' questions from the arguments alone, with no state kept between calls.
 */
#include "widgets/edit_dialogs.hpp"

namespace tarvix::widgets {

bool offersReset(const std::optional<QString>& resetValue, const QString& text) {
  return resetValue.has_value() && *resetValue != text;
}

bool urlSubmits(const QString& text) { return !text.isEmpty(); }

std::optional<QString> keyValueFieldMessage(const std::optional<QString>& validatorMessage, const QString& text,
                                            const QString& emptyTip) {
  // A validator's empty message counts as none, so it falls through to the empty-text test.
  if (validatorMessage && !validatorMessage->isEmpty()) return validatorMessage;
  if (text.isEmpty()) return emptyTip;
  return std::nullopt;
}

}  // namespace tarvix::widgets
