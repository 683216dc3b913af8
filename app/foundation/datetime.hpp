// A point in time with microsecond precision, kept either as a local time or
// as a UTC time (the two compare unequal even for the same instant, as the
// stored texts differ), with its ISO-8601 JSON text and the short local time
// texts of the logs.
#pragma once

#include "foundation/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::foundation {

// Division rounding towards negative infinity (times before 1970 stay on
// the right day).
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date. Months past
// December (or before January) carry into the year.
constexpr std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y += floorDiv(m - 1, 12);
  m = m - 12 * floorDiv(m - 1, 12);
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
static_assert(daysFromCivil(1970, 1, 1) == 0 && daysFromCivil(2000, 3, 1) == 11017);
static_assert(daysFromCivil(2023, 13, 1) == daysFromCivil(2024, 1, 1) && daysFromCivil(2024, 0, 1) == daysFromCivil(2023, 12, 1));

class DateTime {
 public:
  DateTime() = default;

  static DateTime now();  // local
  static DateTime fromMicros(std::int64_t micros, bool utc = false) { return DateTime(micros, utc); }
  // Local or UTC civil time; fields out of range roll over.
  static DateTime local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int millisecond = 0, int microsecond = 0);
  static DateTime utcTime(int year, int month, int day, int hour = 0, int minute = 0,
                          int second = 0, int millisecond = 0, int microsecond = 0);

  // ISO-8601 date-time text: "2025-03-07", "2025-03-07T09:05:02.041",
  // "2025-03-07 09:05:02Z", "2025-03-07T09:05:02.123456789+08:00". A text
  // with a zone designator gives a UTC time, one without a local time.
  // Digits past the microseconds are dropped.
  static std::optional<DateTime> parse(std::string_view text);

  std::int64_t micros() const { return micros_; }  // since the epoch
  std::int64_t millis() const;                     // floored
  bool isUtc() const { return utc_; }
  DateTime toUtc() const { return DateTime(micros_, true); }
  DateTime toLocal() const { return DateTime(micros_, false); }

  // "2025-03-07T09:05:02.041" (local) or "...Z" (UTC); microseconds are
  // added when not 0.
  std::string toIso8601() const;
  // "2025-03-07 09:05:02.041", the same with a blank between date and time.
  std::string toText() const;

  friend bool operator==(const DateTime& a, const DateTime& b) {
    return a.micros_ == b.micros_ && a.utc_ == b.utc_;
  }
  friend std::size_t hashValue(const DateTime& d) {
    return hashCombine(hashMix(static_cast<std::uint64_t>(d.micros_)), d.utc_);
  }
  friend void appendText(std::string& out, const DateTime& d) { out += d.toText(); }

 private:
  DateTime(std::int64_t micros, bool utc) : micros_(micros), utc_(utc) {}
  std::int64_t micros_ = 0;
  bool utc_ = false;
};

// Local time texts of the logs.
std::string dateTimeText(const DateTime& t);  // "YYYY-MM-DD HH:MM:SS"
std::string formatDate(const DateTime& t);    // "YYYY-MM-DD"
std::string nowText();                        // dateTimeText of now
std::string logTimestamp(const DateTime& t);  // "YYYY-MM-DD HH:MM:SS.mmm"

}  // namespace tarvix::foundation
