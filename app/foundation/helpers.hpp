// Small helpers shared across the app: identifiers, list splitting for
// batched work and grid rows, byte counts for display, a few tests on texts
// and times, the app's user agent, and the file writing behind the file
// dialogs.
#pragma once

#include "common/result.hpp"
#include "foundation/datetime.hpp"
#include "foundation/enums.hpp"
#include "foundation/record.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::foundation {

// Microseconds since the epoch followed by 8 random lowercase letters: the
// ids of requests to the core, temporary file names and page keys.
std::string uniqueId();

// Time-ordered 64-bit ids of profiles, scripts and rules: milliseconds since
// 2024-01-01 in bits 22 and up, the node number 1 in bits 12 to 21, a
// per-millisecond sequence in bits 0 to 11.
class SnowflakeIdGenerator {
 public:
  using Clock = std::function<std::int64_t()>;  // microseconds since the epoch

  static constexpr std::int64_t kEpochMillis = 1704067200000;  // 2024-01-01T00:00:00Z
  static constexpr std::int64_t kNode = 1;

  explicit SnowflakeIdGenerator(Clock clock = {});
  // The one generator of the process.
  static SnowflakeIdGenerator& instance();

  // Fails when the clock went back since the last id; the state stays.
  krav::Result<std::int64_t> nextId();

 private:
  Clock clock_;
  std::mutex mu_;
  std::int64_t lastTimestamp_ = -1;
  std::int64_t sequence_ = 0;
};

// Lists of at most 100 items, in order.
template <class T>
std::vector<std::vector<T>> toBatches(const std::vector<T>& items) {
  std::vector<std::vector<T>> batches;
  for (std::size_t i = 0; i < items.size(); i += 100)
    batches.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                         items.begin() + static_cast<std::ptrdiff_t>(std::min(i + 100, items.size())));
  return batches;
}

// Consecutive lists of at most n items (one-item lists for n below 2).
template <class Range>
auto chunked(const Range& items, std::size_t n) {
  using T = std::decay_t<decltype(*std::begin(items))>;
  if (n < 1) n = 1;
  std::vector<std::vector<T>> chunks;
  for (const auto& item : items) {
    if (chunks.empty() || chunks.back().size() >= n) chunks.emplace_back();
    chunks.back().push_back(item);
  }
  return chunks;
}

// Exactly n items: the first items of the range, then filler(p) for the
// positions p still missing.
template <class Range, class Filler>
auto padTo(const Range& items, std::size_t n, Filler filler) {
  using T = std::decay_t<decltype(*std::begin(items))>;
  std::vector<T> out;
  for (const auto& item : items) {
    if (out.size() >= n) break;
    out.push_back(item);
  }
  for (std::size_t p = out.size(); p < n; ++p) out.push_back(filler(p));
  return out;
}

// The items with the separator between each two.
template <class Range, class T>
auto intersperse(const Range& items, const T& separator) {
  using E = std::decay_t<decltype(*std::begin(items))>;
  std::vector<E> out;
  for (const auto& item : items) {
    if (!out.empty()) out.push_back(separator);
    out.push_back(item);
  }
  return out;
}

// A byte count prepared for display.
struct TrafficShow final : Record<TrafficShow> {
  std::string value;
  std::string unit;

  // "1.5MB": the value immediately followed by the unit.
  std::string text() const { return value + unit; }

  static constexpr auto describe() {
    return record("TrafficShow", field("value", &TrafficShow::value), field("unit", &TrafficShow::unit));
  }
};

TrafficShow toTrafficShow(double bytes);
// One decimal place without trailing zeros: 1.0 "1", 2.5 "2.5", 10.04 "10".
std::string oneDecimalText(double value);

// Whether the text begins with "http://", "https://" or "ftp://"
// (case-sensitive).
bool isUrl(std::string_view text);
// Whether the instant lies strictly before now.
bool isPast(const DateTime& t);

// "Tessarvind/v<version> vorta-zeph Platform/windows".
std::string appUserAgent(std::string_view version);

// Trimmed of white space at both ends (Unicode white space included).
std::string trimText(std::string_view text);
// Trimmed of ASCII white space (space, tab, CR, LF, FF, VT) at both ends.
std::string_view trimAscii(std::string_view text);
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Writes the text as UTF-8 over the file, creating it and its folders when
// missing. The content goes to a temporary file next to it first, so a
// failed write leaves the old content.
krav::Status writeFileCreating(const std::string& path, std::string_view text);

// The system's save dialog: given the suggested file name, the chosen path
// or none when cancelled (it starts in the downloads folder).
using SaveDialog = std::function<std::optional<std::string>(std::string_view suggestedName)>;
// The system's open dialog for files of any type: the chosen path or none.
using OpenDialog = std::function<std::optional<std::string>()>;

// Offers a prepared file for saving: copies it to the chosen place, then
// deletes the prepared file in every case. Gives the chosen path, or none
// when the dialog was cancelled.
krav::Result<std::optional<std::string>> saveFileAs(std::string_view suggestedName,
                                                    const std::string& preparedPath,
                                                    const SaveDialog& dialog);

struct PickedFile {
  std::string path;
  std::string name;
  std::int64_t size = 0;
  std::optional<std::string> bytes;
};
// The file the user picked (with its bytes when asked), or none.
krav::Result<std::optional<PickedFile>> pickFile(const OpenDialog& dialog, bool withBytes = true);

}  // namespace tarvix::foundation
