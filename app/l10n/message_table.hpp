// The message tables as constant data: one array of messages per locale,
// generated at build time from messages_<name>.txt, and the lookup object
// that indexes a table by key the first time the table is asked for.
// Plain C++: nothing here needs Qt.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>

namespace tarvix::l10n {

// A fixed text, or (arg >= 0) the text form of the argument at that index.
struct Piece {
  std::u16string_view text;
  int arg = -1;
};

enum class MessageShape : std::uint8_t { text, pieces, plural };

struct Message {
  std::string_view key;
  MessageShape shape = MessageShape::text;
  std::u16string_view text;            // shape text
  std::span<const std::string_view> args;  // argument names, in call order
  std::span<const Piece> other;        // shape pieces; the form for other of a plural
  std::span<const Piece> one, few, many;   // plural forms; empty when not given
};

struct TableData {
  std::string_view localeName;
  std::span<const Message> messages;
};

// Generated, one per table.
const TableData& tableDataEn();
const TableData& tableDataJa();
const TableData& tableDataRu();
const TableData& tableDataZhCn();

// One table indexed by key. Built once per process, on first use, by
// `exactLocaleMessages`; constructible directly for tests and benchmarks.
class LocaleMessageLookup {
 public:
  explicit LocaleMessageLookup(const TableData& data);

  // The message stored under `key`, or null.
  const Message* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second;
  }
  std::string_view localeName() const { return data_.localeName; }
  const TableData& data() const { return data_; }
  std::size_t size() const { return index_.size(); }

 private:
  const TableData& data_;
  std::unordered_map<std::string_view, const Message*> index_;
};

// The locale name of a table object: "zh_CN", "ru", "ja", else "en".
std::string_view localeNameOf(const LocaleMessageLookup& table);

}  // namespace tarvix::l10n
