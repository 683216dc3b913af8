/*
 * Keeps clock times as a nanosecond count in one atomic integer, converts them to and from RFC
 * 3339 text, and wraps a rule so that its evaluations are counted. Match asks the inner rule first
 * and then calls Hit or Miss, which raise a counter and stamp the current time. The atomics use
 * relaxed order, so a reader may see a new count next to the previous time.
 */
#include "rules/provider/wrapper.hpp"

#include "common/strings.hpp"

#include <fmt/format.h>

#include <ctime>

namespace krav::rules::provider {

using Clock = std::chrono::system_clock;

namespace {

int64_t ToNanos(Clock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Clock::time_point FromNanos(int64_t n) noexcept {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(n)));
}

// Rounds towards minus infinity, where plain division rounds towards zero. For a time 1 ns before
// the epoch, -1 / 1000000000 is 0 with a remainder, so the result is -1 and the caller's fraction
// becomes 999999999 instead of negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Clock::time_point atomicTime::Load() const noexcept { return FromNanos(i_.load(std::memory_order_relaxed)); }

void atomicTime::Store(Clock::time_point t) noexcept { i_.store(ToNanos(t), std::memory_order_relaxed); }

Clock::time_point atomicTime::Swap(Clock::time_point t) noexcept {
  return FromNanos(i_.exchange(ToNanos(t), std::memory_order_relaxed));
}

std::string atomicTime::MarshalText() const { return FormatRFC3339Nano(Load()); }

Status atomicTime::UnmarshalText(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) return t.error();
  Store(*t);
  return {};
}

std::string FormatRFC3339Nano(Clock::time_point t) {
  int64_t ns = ToNanos(t);
  int64_t secs = FloorDiv(ns, 1000000000);
  int64_t frac = ns - secs * 1000000000;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros before the trailing ones go: 5000000 ns gives
    // "005000000", then "005".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

Result<Clock::time_point> ParseRFC3339(std::string_view s) {
  auto bad = [s]() { return errorf("parsing time \"{}\": not RFC 3339", s); };
  auto num = [s](size_t at, size_t n, int& out) { return ReadDigits(s, at, n, out); };
  int Y, M, D, h, m, sec;
  // The shortest valid text has 20 characters, 19 up to the seconds plus a "Z", so the length test
  // must come before the fixed positions are indexed.
  if (!num(0, 4, Y) || s.size() < 20 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec))
    return bad();
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  // The month is tested first because it indexes kDays. February has 29 days there, and the leap
  // test then refuses the 29th in other years.
  if (M < 1 || M > 12 || D < 1 || D > kDays[M - 1] || (M == 2 && D == 29 && !leap) || h > 23 || m > 59 || sec > 59)
    return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but add nothing, so longer fractions are cut, not
      // rounded.
      if (scale > 0) {
        frac += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return bad();
  }
  if (i >= s.size()) return bad();
  int64_t off = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, so the offset is subtracted: 12:00:00+02:00 has off = 7200 and
  // becomes 10:00:00 UTC.
  int64_t secs = static_cast<int64_t>(::timegm(&tm)) - off;
  return FromNanos(secs * 1000000000 + frac);
}

RuleMatch RuleWrapper::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  if (IsDisabled()) return {false, {}};
  auto r = Rule_->Match(metadata, helper);
  if (r.first) {
    Hit();
  } else {
    Miss();
  }
  return r;
}

void RuleWrapper::Hit() {
  hitCount_.fetch_add(1, std::memory_order_relaxed);
  hitAt_.Store(Clock::now());
}

void RuleWrapper::Miss() {
  missCount_.fetch_add(1, std::memory_order_relaxed);
  missAt_.Store(Clock::now());
}

std::shared_ptr<RuleWrapper> NewRuleWrapper(RulePtr rule) { return std::make_shared<RuleWrapper>(std::move(rule)); }

}  // namespace krav::rules::provider
