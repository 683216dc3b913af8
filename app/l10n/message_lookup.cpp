/*
 * Finds the text for a key in the current locale's table and falls back to the caller's English
 * text, or to the name itself, when any step finds nothing. `initializeMessages` registers a table
 * in the shared state, and `setDefaultLocale` names the locale that lookups resolve against the
 * registered names. A lookup then goes through `currentMessage` and `currentTable` to
 * `formatMessage`, which picks a plural form if needed and fills in the arguments. Tables are
 * built on first request and owned by their slots; the state only points at them.
 */
#include "l10n/message_lookup.hpp"

#include "l10n/locale_loading.hpp"
#include "l10n/plural_rules.hpp"

#include <QtCore/QLocale>

#include <array>
#include <map>
#include <memory>

namespace tarvix::l10n {

namespace {

// The table pointers do not own: they lead into `tableSlots` and must be dropped whenever the
// slots are reset. A null `cachedTable` beside a set `cachedLocale` is a remembered miss.
struct FacilityState {
  std::optional<std::string> defaultLocale;
  // False while the placeholder stands: every lookup gives its English text.
  bool initialized = false;
  // Registered names (and their canonical forms) to table objects.
  std::map<std::string, const LocaleMessageLookup*, std::less<>> available;
  // The last resolved locale and its table (possibly none).
  std::optional<std::string> cachedLocale;
  const LocaleMessageLookup* cachedTable = nullptr;
};

FacilityState& state() {
  static FacilityState s;
  return s;
}

struct TableSlot {
  std::string_view name;
  // A function, so a table's data is not asked for until that table is built.
  const TableData& (*data)();
  std::unique_ptr<LocaleMessageLookup> built;
};

std::array<TableSlot, 4>& tableSlots() {
  static std::array<TableSlot, 4> tables{{
      {"en", &tableDataEn, nullptr},
      {"ja", &tableDataJa, nullptr},
      {"ru", &tableDataRu, nullptr},
      {"zh_CN", &tableDataZhCn, nullptr},
  }};
  return tables;
}

// The result points at the given characters, so they must outlive it. This also binds callers of
// `lookupText`, whose English text is returned this way.
QString rawText(std::u16string_view text) {
  // The texts are constant data of the program: no copy is needed.
  return QString::fromRawData(reinterpret_cast<const QChar*>(text.data()), qsizetype(text.size()));
}

// A negative `arg` marks literal text; any other value is an index into `args`. An index past the
// end adds nothing, so a message read without arguments simply loses its placeholders.
void appendPieces(QString& out, std::span<const Piece> pieces, std::span<const MessageArg> args) {
  for (const Piece& p : pieces) {
    if (p.arg < 0) out.append(QStringView(p.text.data(), qsizetype(p.text.size())));
    else if (std::size_t(p.arg) < args.size()) args[std::size_t(p.arg)].appendTo(out);
  }
}

QString joined(std::span<const Piece> pieces, std::span<const MessageArg> args) {
  QString out;
  out.reserve(48);
  appendPieces(out, pieces, args);
  return out;
}

// The message the lookup finds for `key` in the current table, or null.
const Message* currentMessage(std::string_view key, const LocaleMessageLookup** table) {
  // Until a table name has been matched, callers get null and use their English text. `table` is
  // set only when there is a current table, so callers read it only after a non-null message.
  if (!state().initialized) return nullptr;
  const LocaleMessageLookup* t = currentTable();
  if (t == nullptr) return nullptr;
  *table = t;
  return t->find(key);
}

}  // namespace

std::optional<double> MessageArg::number() const {
  if (const auto* i = std::get_if<qint64>(&value_)) return double(*i);
  if (const auto* d = std::get_if<double>(&value_)) return *d;
  return std::nullopt;
}

void MessageArg::appendTo(QString& out) const {
  if (const auto* i = std::get_if<qint64>(&value_)) {
    // Decimal digits without a temporary string.
    char16_t digits[24];
    // Digits are written from the end backwards: -42 stores "2", "4", then "-". The longest value
    // needs 20 places.
    std::size_t at = std::size(digits);
    const bool negative = *i < 0;
    // Negated as unsigned, because the lowest qint64 has no positive counterpart in its own type.
    auto v = negative ? 0 - static_cast<quint64>(*i) : static_cast<quint64>(*i);
    // Runs at least once, so 0 gives "0" and not an empty text.
    do {
      digits[--at] = char16_t(u'0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (negative) digits[--at] = u'-';
    out.append(QStringView(digits + at, qsizetype(std::size(digits) - at)));
  } else if (const auto* d = std::get_if<double>(&value_)) {
    // The shortest digits that read back as the same double, with "." in every locale: 2.5 gives
    // "2.5".
    out.append(QString::number(*d, 'g', QLocale::FloatingPointShortest));
  } else {
    out.append(std::get<QString>(value_));
  }
}

// None comes back only for a plural whose first argument is missing or is not a number; the caller
// then uses its own fallback.
std::optional<QString> formatMessage(const Message& message, std::span<const MessageArg> args,
                                     std::string_view language) {
  switch (message.shape) {
    case MessageShape::text: return rawText(message.text);
    case MessageShape::pieces: return joined(message.other, args);
    case MessageShape::plural: break;
  }
  const std::optional<double> count = args.empty() ? std::nullopt : args[0].number();
  if (!count) return std::nullopt;
  // `other` stands unless the chosen category has a form of its own, so a table may leave the rest
  // empty.
  std::span<const Piece> form = message.other;
  switch (pluralCategory(language, *count)) {
    case PluralCategory::one: if (!message.one.empty()) form = message.one; break;
    case PluralCategory::few: if (!message.few.empty()) form = message.few; break;
    case PluralCategory::many: if (!message.many.empty()) form = message.many; break;
    case PluralCategory::other: break;
  }
  return joined(form, args);
}

// Builds the table on its first request; later calls return the same pointer until
// `resetMessageState`.
const LocaleMessageLookup* exactLocaleMessages(std::string_view name) {
  for (TableSlot& slot : tableSlots()) {
    if (slot.name != name) continue;
    if (!slot.built) slot.built = std::make_unique<LocaleMessageLookup>(slot.data());
    return slot.built.get();
  }
  return nullptr;
}

bool tableBuilt(std::string_view name) {
  for (const TableSlot& slot : tableSlots())
    if (slot.name == name) return slot.built != nullptr;
  return false;
}

const LocaleMessageLookup* findLocaleMessages(std::string_view name) {
  const auto match = resolveLocaleName(name, currentLocaleName(), hasLocaleMessages);
  return match ? exactLocaleMessages(*match) : nullptr;
}

// Returns whether a table name matched, and leaves the default locale alone. With no match the
// state is untouched, so tables registered earlier stay.
bool initializeMessages(std::string_view name) {
  const auto match = resolveLocaleName(name, currentLocaleName(), messagesExistFor);
  if (!match) return false;
  // Every table is compiled in: its loader has nothing to wait for.
  FacilityState& s = state();
  s.initialized = true;
  if (s.available.find(*match) != s.available.end()) return true;
  const std::string canonical = canonicalLocaleName(*match);
  if (const LocaleMessageLookup* table = findLocaleMessages(canonical)) {
    s.available[*match] = table;
    s.available[canonical] = table;
    // A lookup made before this registration may have cached a miss under this name; without the
    // reset it would keep answering in English.
    if (s.cachedLocale == *match) {
      s.cachedLocale.reset();
      s.cachedTable = nullptr;
    }
  }
  return true;
}

std::string currentLocaleName() {
  FacilityState& s = state();
  if (!s.defaultLocale) s.defaultLocale = "en_US";
  return *s.defaultLocale;
}

// The cache needs no reset here: `currentTable` compares its cached name with the default and
// resolves again when they differ.
void setDefaultLocale(std::string name) { state().defaultLocale = std::move(name); }

bool messagesInitialized() { return state().initialized; }

std::vector<std::string> registeredLocaleNames() {
  std::vector<std::string> out;
  for (const auto& [name, table] : state().available) out.push_back(name);
  return out;
}

const LocaleMessageLookup* currentTable() {
  FacilityState& s = state();
  if (!s.defaultLocale) s.defaultLocale = "en_US";
  if (s.cachedLocale == *s.defaultLocale) return s.cachedTable;
  // Only registered names count, not every compiled-in table: "ru_UA" reaches the Russian table
  // through "ru" once that is registered. A miss is cached as well, so it is not resolved again at
  // each lookup.
  const auto match = resolveLocaleName(*s.defaultLocale, *s.defaultLocale, [&s](std::string_view n) {
    return s.available.find(n) != s.available.end();
  });
  s.cachedTable = match ? s.available.find(*match)->second : nullptr;
  s.cachedLocale = *s.defaultLocale;
  return s.cachedTable;
}

QString lookupText(std::u16string_view english, std::string_view key) {
  // Without a key the English text is the name (lookups by computed name).
  if (key.empty()) return lookupByName(rawText(english));
  const LocaleMessageLookup* table = nullptr;
  if (const Message* m = currentMessage(key, &table)) {
    if (m->shape == MessageShape::text) return rawText(m->text);
    // A plural message has no count here and gives none, so the English text is returned.
    if (auto text = formatMessage(*m, {}, table->localeName())) return *std::move(text);
  }
  return rawText(english);
}

QString lookupWithArguments(const Message& english, std::span<const MessageArg> args) {
  const LocaleMessageLookup* table = nullptr;
  if (const Message* m = currentMessage(english.key, &table))
    if (auto text = formatMessage(*m, args, table->localeName())) return *std::move(text);
  return joined(english.other, args);
}

// `count` chooses only between the English forms. A table's form goes by `args[0]`, so the count
// must also be the first argument.
QString lookupPlural(qint64 count, const Message& english, std::span<const MessageArg> args) {
  const LocaleMessageLookup* table = nullptr;
  if (const Message* m = currentMessage(english.key, &table))
    if (auto text = formatMessage(*m, args, table->localeName())) return *std::move(text);
  // No table answers: the English forms go by the English rule, not by the
  // current locale's (which could put 0 in "one" and show "1 minute ago").
  return joined(count == 1 ? english.one : english.other, args);
}

QString lookupByName(const QString& name) {
  // Held in a local because the view passed to the lookup points into its bytes.
  const QByteArray key = name.toUtf8();
  const LocaleMessageLookup* table = nullptr;
  if (const Message* m = currentMessage(std::string_view(key.constData(), std::size_t(key.size())), &table))
    if (auto text = formatMessage(*m, {}, table->localeName())) return *std::move(text);
  return name;
}

namespace testing {
// Clears the state along with the slots it points into. Table pointers obtained earlier are dead
// afterwards, and lookups give English until the next initialisation.
void resetMessageState() {
  state() = FacilityState{};
  for (TableSlot& slot : tableSlots()) slot.built.reset();
}
}  // namespace testing

}  // namespace tarvix::l10n
