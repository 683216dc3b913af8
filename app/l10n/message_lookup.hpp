// The message-lookup facility: the process-wide default locale, the lookup
// that maps registered locale names to table objects (with a one-entry
// cache of the last resolved locale), and the lookups every accessor makes.
// Everything runs on the interface thread; nothing here takes a lock.
#pragma once

#include "l10n/message_table.hpp"

#include <QtCore/QString>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvix::l10n {

// One argument of a message: a whole number, a real number or a text.
class MessageArg {
 public:
  MessageArg(int v) : value_(qint64(v)) {}
  MessageArg(qint64 v) : value_(v) {}
  MessageArg(double v) : value_(v) {}
  MessageArg(QString v) : value_(std::move(v)) {}

  // The value of a number; none for a text.
  std::optional<double> number() const;
  // Appends the text form: decimal digits (no grouping), a text unchanged.
  void appendTo(QString& out) const;

 private:
  std::variant<qint64, double, QString> value_;
};

// The text of a message for `args`, choosing plural forms by the rules of
// `language`. None when a plural message is given a count that is not a
// number (no accessor passes one).
std::optional<QString> formatMessage(const Message& message, std::span<const MessageArg> args,
                                     std::string_view language);

// The table object of "en", "ja", "ru" or "zh_CN" (exact names), built on
// first use and kept for the process; null for every other name.
const LocaleMessageLookup* exactLocaleMessages(std::string_view name);
// Whether a table object has been built (tables are built lazily).
bool tableBuilt(std::string_view name);
// The table object for a locale name after resolution (short form, swaps).
const LocaleMessageLookup* findLocaleMessages(std::string_view name);

// Resolves `name` against the locales that have a loader, registers the
// match and installs the lookup on first success. False when no loader
// matches; nothing changes then.
bool initializeMessages(std::string_view name);

// The default locale; reading it while unset makes it "en_US".
std::string currentLocaleName();
void setDefaultLocale(std::string name);
// Whether the first successful `initializeMessages` has installed the lookup.
bool messagesInitialized();
// The names registered with the lookup, sorted.
std::vector<std::string> registeredLocaleNames();
// The table the current locale resolves to, or null.
const LocaleMessageLookup* currentTable();

// The lookups of the accessors. Each gives the current table's message for
// the key, or the English text it is given when there is no table, no such
// key, or the lookup is not installed yet.
QString lookupText(std::u16string_view english, std::string_view key);
QString lookupWithArguments(const Message& english, std::span<const MessageArg> args);
// A plural accessor: the table's message for the count, else the English
// form for one when the count is exactly 1 and the form for other otherwise
// (the English rule, whatever the current locale).
QString lookupPlural(qint64 count, const Message& english, std::span<const MessageArg> args);
// A lookup by a name the caller builds: the table's text, else the name.
QString lookupByName(const QString& name);

namespace testing {
// Back to the state at process start, tables unbuilt (the app never drops
// a table; tests do, to see which tables a load builds).
void resetMessageState();
}  // namespace testing

}  // namespace tarvix::l10n
