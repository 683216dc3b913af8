/*
 * Makes ids, turns byte counts and numbers into display text, trims white space and moves files
 * for the dialogs. Both kinds of id start from a clock in microseconds, but the number ids go
 * through one locked generator that must see its clock run forward, while the text ids keep a
 * random engine per thread and need no lock. File writes go through a uniquely named temporary
 * file that is renamed over the target. The dialogs come in as functions, so saving and picking
 * hold just the steps around the user's choice.
 */
#include "foundation/helpers.hpp"

#include "foundation/app_info.hpp"
#include "foundation/datetime.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace tarvix::foundation {

namespace fs = std::filesystem;

namespace {

std::int64_t systemMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The length of the white-space character that starts at s[i], or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  // Reads without a bounds check, so i must lie inside s. The cast keeps bytes from 0x80 up from
  // turning negative in the comparisons.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // The two-byte spaces U+0085 and U+00A0.
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  // From here three bytes are needed, so this test must come before the reads at i + 1 and i + 2.
  if (i + 2 >= s.size()) return 0;
  // Joins the payload bits of a three-byte sequence: E3 80 80 gives 0x3000, the ideographic space.
  // The value counts only if the lead byte passes the next test.
  unsigned cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
  if ((c & 0xF0) != 0xE0) return 0;
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
  return space ? 3 : 0;
}

}  // namespace

std::string uniqueId() {
  // Seeded once per thread, so concurrent callers share no engine state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive: 0 gives 'a', 25 gives 'z'.
  std::uniform_int_distribution<int> letter(0, 25);
  std::string id = std::to_string(systemMicros());
  for (int i = 0; i < 8; ++i) id.push_back(static_cast<char>('a' + letter(rng)));
  return id;
}

// An empty clock falls back to the system clock, since calling an empty std::function would throw.
SnowflakeIdGenerator::SnowflakeIdGenerator(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(systemMicros)) {}

// Callers must share this object for ids to stay distinct: two generators carry the same node
// number and could give equal ids in one millisecond.
SnowflakeIdGenerator& SnowflakeIdGenerator::instance() {
  static SnowflakeIdGenerator generator;
  return generator;
}

krav::Result<std::int64_t> SnowflakeIdGenerator::nextId() {
  // Held for the whole call, the wait below included, so the clock function must not ask the same
  // generator for an id.
  std::lock_guard lock(mu_);
  std::int64_t now = floorDiv(clock_(), 1000);
  if (now < lastTimestamp_) {
    return krav::errorf("Clock moved backwards. Refusing to generate id for {} milliseconds",
                        lastTimestamp_ - now);
  }
  if (now == lastTimestamp_) {
    // The mask wraps 4095 to 0, so 0 here means the millisecond is used up.
    sequence_ = (sequence_ + 1) & 0xFFF;
    if (sequence_ == 0) {
      // All 4096 ids of this millisecond are used: wait for the next one.
      while (now <= lastTimestamp_) now = floorDiv(clock_(), 1000);
    }
  } else {
    sequence_ = 0;
  }
  // Stored after the wait, so it holds the millisecond that goes into the id.
  lastTimestamp_ = now;
  // The shifts leave 12 bits for the sequence and 10 for the node. One millisecond after the epoch
  // with sequence 0 gives 4194304 + 4096 = 4198400.
  return ((now - kEpochMillis) << 22) | (kNode << 12) | sequence_;
}

TrafficShow toTrafficShow(double bytes) {
  constexpr const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double value = bytes;
  int index = 0;
  // Index 4 is the last unit, so larger counts stay in TB. 1572864 is divided twice and gives 1.5
  // with "MB"; a negative count stays in "B".
  while (value >= 1024 && index < 4) {
    value /= 1024;
    ++index;
  }
  TrafficShow t;
  t.value = oneDecimalText(value);
  t.unit = units[index];
  return t;
}

std::string oneDecimalText(double value) {
  // Ties round away from zero, as the platform's fixed-point formatting
  // does: the exact digits decide (glibc prints them exactly).
  if (!std::isfinite(value)) return realText(value);
  // The largest double has 309 digits before the point; with the point and 30 decimals it still
  // fits.
  char buf[400];
  // The sign is left out here and put back at the end, so rounding works on the magnitude.
  std::snprintf(buf, sizeof buf, "%.30f", std::fabs(value));
  std::string digits(buf);
  std::size_t point = digits.find('.');
  std::string kept = digits.substr(0, point) + digits[point + 1];  // units and one decimal
  // One digit decides. 0.25 is exact in binary and keeps "02", the next digit 5 raises it to "03",
  // and the result is "0.3".
  if (digits[point + 2] >= '5') {
    std::size_t i = kept.size();
    while (i > 0) {
      --i;
      if (kept[i] == '9') {
        kept[i] = '0';
      } else {
        ++kept[i];
        break;
      }
      // The carry ran through all the digits: 9.96 keeps "99", which becomes "00" and then "100",
      // shown as "10".
      if (i == 0) kept.insert(kept.begin(), '1');
    }
  }
  std::string s = (std::signbit(value) ? "-" : "") + kept.substr(0, kept.size() - 1) + "." + kept.back();
  while (s.back() == '0') s.pop_back();
  // The zeros stop at the point, so the zeros of a whole number such as 100 survive.
  if (s.back() == '.') s.pop_back();
  return s;
}

bool isUrl(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://") || text.starts_with("ftp://");
}

bool isPast(const DateTime& t) { return t.micros() < DateTime::now().micros(); }

std::string appUserAgent(std::string_view version) {
  return std::string(kAppDisplayName) + "/v" + std::string(version) + " vorta-zeph Platform/windows";
}

// The result is a view into the argument and is valid just as long as that text.
std::string_view trimAscii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Walks forward over whole white-space characters, then backward from the end. The second walk
// stops at begin, so a blank text gives an empty string.
std::string trimText(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = spaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over one character (UTF-8 continuation bytes included).
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t n = spaceAt(text, start);
    // The character must end exactly at end; otherwise the bytes are not one whole space and stay
    // in the text.
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

krav::Status writeFileCreating(const std::string& path, std::string_view text) {
  std::error_code ec;
  fs::path target(path);
  // A bare file name has no parent, and there is no folder to create.
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return krav::errorf("cannot create the folder of {}: {}", path, ec.message());
  }
  fs::path temp = target;
  // The temporary file sits in the target's folder, so the rename stays on one file system, and
  // the unique suffix keeps parallel writers apart.
  temp += ".tmp-" + uniqueId();
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a late write error shows in the stream state tested next. A
    // failed open ends in the same branch.
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      return krav::errorf("cannot write {}", path);
    }
  }
  fs::rename(temp, target, ec);
  if (ec) {
    // A separate code, because ec still holds the rename error for the message.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return krav::errorf("cannot write {}: {}", path, ec.message());
  }
  return {};
}

krav::Result<std::optional<std::string>> saveFileAs(std::string_view suggestedName,
                                                    const std::string& preparedPath,
                                                    const SaveDialog& dialog) {
  std::error_code ec;
  // A missing prepared file is created empty, so the copy below has a source.
  if (!fs::exists(preparedPath, ec)) {
    if (auto st = writeFileCreating(preparedPath, ""); !st) return st.error();
  }
  std::optional<std::string> chosen = dialog(suggestedName);
  krav::Error copyError;
  if (chosen) {
    fs::copy_file(preparedPath, *chosen, fs::copy_options::overwrite_existing, ec);
    // Kept instead of returned, so the prepared file is still deleted. This error then takes
    // precedence over one from the deletion.
    if (ec) copyError = krav::errorf("cannot copy to {}: {}", *chosen, ec.message());
  }
  if (fs::exists(preparedPath, ec)) {
    fs::remove(preparedPath, ec);
    if (ec && !copyError) return krav::errorf("cannot delete {}: {}", preparedPath, ec.message());
  }
  if (copyError) return copyError;
  return chosen;
}

krav::Result<std::optional<PickedFile>> pickFile(const OpenDialog& dialog, bool withBytes) {
  std::optional<std::string> chosen = dialog();
  if (!chosen) return std::optional<PickedFile>();
  std::error_code ec;
  PickedFile f;
  f.path = *chosen;
  f.name = fs::path(*chosen).filename().string();
  auto size = fs::file_size(*chosen, ec);
  if (ec) return krav::errorf("cannot read {}: {}", *chosen, ec.message());
  f.size = static_cast<std::int64_t>(size);
  // Without this, bytes stays unset, which differs from the empty string an empty file gives.
  if (withBytes) {
    std::ifstream in(*chosen, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return krav::errorf("cannot read {}", *chosen);
    f.bytes = std::move(bytes);
  }
  return std::optional<PickedFile>(std::move(f));
}

}  // namespace tarvix::foundation
