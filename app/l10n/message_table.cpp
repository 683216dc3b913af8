/*
 * Indexes one locale's constant message rows by key and reduces a table object to one of the four
 * table names.
 */
#include "l10n/message_table.hpp"

namespace tarvix::l10n {

LocaleMessageLookup::LocaleMessageLookup(const TableData& data) : data_(data) {
  index_.reserve(data.messages.size());
  // The index holds pointers into the row array, so that array must outlive it. emplace keeps the
  // first row of a repeated key.
  for (const Message& m : data.messages) index_.emplace(m.key, &m);
}

std::string_view localeNameOf(const LocaleMessageLookup& table) {
  const std::string_view name = table.localeName();
  if (name == "zh_CN" || name == "ru" || name == "ja") return name;
  return "en";
}

}  // namespace tarvix::l10n
