/*
 * Converts between microseconds since 1970 and calendar fields, and reads and writes ISO 8601
 * style text. A DateTime is an instant plus a UTC flag, which decides the zone its fields are
 * shown in. Writing goes through civilOf and isoText, and the short forms cut that text at fixed
 * lengths. Parsing collects fields with Scanner, then hands them to the UTC or the local
 * conversion. Local times depend on the zone that localtime_r reports.
 */
#include "foundation/datetime.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <ctime>

namespace tarvix::foundation {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Calendar fields in one zone; month and day count from 1.
struct Civil {
  std::int64_t year;
  int month, day, hour, minute, second, micro;
};

// Floor division keeps the remainders non-negative before 1970: -1 gives second -1 and micro
// 999999, so 1969-12-31 23:59:59.999999.
Civil civilFromUtcMicros(std::int64_t micros) {
  std::int64_t secs = floorDiv(micros, kMicrosPerSecond);
  int micro = static_cast<int>(micros - secs * kMicrosPerSecond);
  std::int64_t days = floorDiv(secs, 86400);
  std::int64_t rem = secs - days * 86400;
  // Counts days from 0000-03-01. With years starting in March the leap day comes last; 146097 days
  // make a 400-year era.
  std::int64_t z = days + 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Year of the era, 0 to 399, after taking out the leap days. For 1970-01-01, doe is 135080, yoe
  // 369 and doy 306.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March; each five months from March have 153 days. Here 306 gives mp 10, so
  // January, day 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March year before, hence the added 1: 369 + 1600 + 1 =
  // 1970.
  return Civil{yoe + era * 400 + (m <= 2), m, d, static_cast<int>(rem / 3600),
               static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60), micro};
}

std::int64_t utcMicrosFromCivil(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h,
                                std::int64_t mi, std::int64_t s, std::int64_t us) {
  // Months out of range roll into the year; the rest is linear.
  std::int64_t m0 = mo - 1;
  // Month 14 becomes February of the next year, and month 0 December of the year before.
  y += floorDiv(m0, 12);
  m0 -= floorDiv(m0, 12) * 12;
  std::int64_t days = daysFromCivil(y, m0 + 1, 1) + (d - 1);
  return ((days * 24 + h) * 60 + mi) * 60 * kMicrosPerSecond + s * kMicrosPerSecond + us;
}

// The UTC offset of the local zone at a UTC instant, in seconds.
std::int64_t localOffsetAt(std::int64_t utcSeconds) {
  std::time_t t = static_cast<std::time_t>(utcSeconds);
  std::tm tm{};
  // An instant that cannot be converted counts as offset 0, so as UTC.
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

Civil civilOf(const DateTime& t) {
  if (t.isUtc()) return civilFromUtcMicros(t.micros());
  std::int64_t secs = floorDiv(t.micros(), kMicrosPerSecond);
  // Shifts the instant by the zone's offset, so the UTC split yields local fields.
  return civilFromUtcMicros(t.micros() + localOffsetAt(secs) * kMicrosPerSecond);
}

std::int64_t localMicrosFromCivil(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h,
                                  std::int64_t mi, std::int64_t s, std::int64_t us) {
  // Treat the civil time as UTC, then correct by the zone's offset there;
  // a second pass settles times next to an offset change.
  std::int64_t asUtc = utcMicrosFromCivil(y, mo, d, h, mi, s, us);
  std::int64_t guess = asUtc - localOffsetAt(floorDiv(asUtc, kMicrosPerSecond)) * kMicrosPerSecond;
  // If the offset goes from +1 to +2 hours at 01:00 UTC, local 01:30 first takes +2 and guesses
  // 23:30; the offset there is +1, which gives the right 00:30.
  return asUtc - localOffsetAt(floorDiv(guess, kMicrosPerSecond)) * kMicrosPerSecond;
}

// Years outside 0 to 9999 get a sign and at least six digits: 12345 becomes +012345.
std::string yearText(std::int64_t y) {
  if (y >= 0 && y <= 9999) return fmt::format("{:04}", y);
  return fmt::format("{}{:06}", y < 0 ? "-" : "+", y < 0 ? -y : y);
}

std::string isoText(const DateTime& t, char separator) {
  Civil c = civilOf(t);
  std::string s = fmt::format("{}-{:02}-{:02}{}{:02}:{:02}:{:02}.{:03}", yearText(c.year), c.month,
                              c.day, separator, c.hour, c.minute, c.second, c.micro / 1000);
  if (c.micro % 1000 != 0) s += fmt::format("{:03}", c.micro % 1000);
  // Local times carry no suffix, and parse reads such text back as local.
  if (t.isUtc()) s += 'Z';
  return s;
}

// A cursor over text it does not own. take and digits move only on success, so an optional part
// that fails leaves the position for the next try.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly n digits.
  bool digits(int n, std::int64_t& out) {
    if (i_ + static_cast<std::size_t>(n) > s_.size()) return false;
    std::int64_t v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s_[i_ + static_cast<std::size_t>(k)];
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + (c - '0');
    }
    i_ += static_cast<std::size_t>(n);
    out = v;
    return true;
  }
  std::size_t digitRun() const {
    std::size_t k = i_;
    while (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) ++k;
    return k - i_;
  }
  std::string_view rest() const { return s_.substr(i_); }
  // Does not check the bounds; callers pass a length they have just seen.
  void skip(std::size_t n) { i_ += n; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

DateTime DateTime::now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return DateTime(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), false);
}

DateTime DateTime::local(int year, int month, int day, int hour, int minute, int second,
                         int millisecond, int microsecond) {
  return DateTime(localMicrosFromCivil(year, month, day, hour, minute, second,
                                       std::int64_t{millisecond} * 1000 + microsecond),
                  false);
}

DateTime DateTime::utcTime(int year, int month, int day, int hour, int minute, int second,
                           int millisecond, int microsecond) {
  return DateTime(utcMicrosFromCivil(year, month, day, hour, minute, second,
                                     std::int64_t{millisecond} * 1000 + microsecond),
                  true);
}

// Rounds down, so -1 microsecond is -1 millisecond, not 0.
std::int64_t DateTime::millis() const { return floorDiv(micros_, 1000); }

// Takes a date with optional time and zone, and gives nullopt for malformed text. Fields are not
// range-checked but roll over: month 13 of 2024 is January 2025.
std::optional<DateTime> DateTime::parse(std::string_view text) {
  Scanner sc(text);
  int sign = 1;
  if (sc.take('-')) sign = -1;
  else sc.take('+');
  std::size_t yearDigits = sc.digitRun();
  if (yearDigits < 4 || yearDigits > 6) {
    // A compact date (YYYYMMDD) has its eight digits in one run.
    if (yearDigits != 8) return std::nullopt;
    // For 20240315 the year takes four digits, leaving 03 and 15 for month and day, whose dashes
    // are optional.
    yearDigits = 4;
  }
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
  if (!sc.digits(static_cast<int>(yearDigits), year)) return std::nullopt;
  year *= sign;
  sc.take('-');
  if (!sc.digits(2, month)) return std::nullopt;
  sc.take('-');
  if (!sc.digits(2, day)) return std::nullopt;

  bool utc = false;
  std::int64_t offsetMinutes = 0;
  if (!sc.done()) {
    if (!(sc.take('T') || sc.take('t') || sc.take(' '))) return std::nullopt;
    if (!sc.digits(2, hour)) return std::nullopt;
    // Remembers the separator: "12" may end here, but "12:" without minutes is an error.
    bool colon = sc.take(':');
    if (sc.digits(2, minute)) {
      colon = sc.take(':');
      if (sc.digits(2, second)) {
        if (sc.take('.') || sc.take(',')) {
          std::size_t n = sc.digitRun();
          if (n == 0) return std::nullopt;
          std::string_view frac = sc.rest().substr(0, n);
          // Pads or cuts to six digits: ".5" gives 500000 and ".1234567" gives 123456.
          for (std::size_t k = 0; k < 6; ++k) micro = micro * 10 + (k < n ? frac[k] - '0' : 0);
          sc.skip(n);
        }
      } else if (colon) {
        return std::nullopt;
      }
    } else if (colon) {
      return std::nullopt;
    }
    sc.take(' ');
    if (sc.take('Z') || sc.take('z')) {
      utc = true;
    } else if (sc.peek() == '+' || sc.peek() == '-') {
      int zsign = sc.peek() == '-' ? -1 : 1;
      sc.skip(1);
      std::int64_t zh = 0, zm = 0;
      if (!sc.digits(2, zh)) return std::nullopt;
      bool zcolon = sc.take(':');
      // "+02" is accepted with zero minutes, "+02:" is not.
      if (!sc.digits(2, zm) && zcolon) return std::nullopt;
      utc = true;
      offsetMinutes = zsign * (zh * 60 + zm);
    }
    if (!sc.done()) return std::nullopt;
  }
  if (utc) {
    // Subtracting the offset gives UTC: 12:00+02:00 has minute -120, so 10:00. The offset itself
    // is not kept.
    std::int64_t us = utcMicrosFromCivil(year, month, day, hour, minute - offsetMinutes, second, micro);
    return DateTime(us, true);
  }
  return DateTime(localMicrosFromCivil(year, month, day, hour, minute, second, micro), false);
}

std::string DateTime::toIso8601() const { return isoText(*this, 'T'); }
std::string DateTime::toText() const { return isoText(*this, ' '); }

// The cuts count on a four-digit year: 19 characters reach the seconds, 10 the day and 23 the
// milliseconds.
std::string dateTimeText(const DateTime& t) { return t.toText().substr(0, 19); }
std::string formatDate(const DateTime& t) { return t.toText().substr(0, 10); }
std::string nowText() { return dateTimeText(DateTime::now()); }
std::string logTimestamp(const DateTime& t) { return t.toText().substr(0, 23); }

}  // namespace tarvix::foundation
