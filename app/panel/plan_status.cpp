/*
 * Reduces panel data to a few decisions: whether a plan is usable, what a sync answer says, and
 * whether a node list must be written out. Expiry dates go through parsePanelDateTime, which tries
 * year lengths and hands the rest to parseAfterYear; planStatusOf compares the result with the
 * current moment. Sync answers are read leniently: a status or node text of an unexpected type
 * keeps its default instead of failing the answer. No state is kept between calls, so the caller
 * holds the last digest.
 */
#include "panel/plan_status.hpp"

#include "foundation/helpers.hpp"

#include <boost/json.hpp>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace tarvix::panel {

namespace json = boost::json;

std::string_view subscriptionStatusName(SubscriptionStatus s) {
  switch (s) {
    case SubscriptionStatus::active: return "active";
    case SubscriptionStatus::noPlan: return "noPlan";
    case SubscriptionStatus::expired: return "expired";
    case SubscriptionStatus::noTraffic: return "noTraffic";
  }
  return "active";
}

PanelInstant instantOf(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // Division truncates towards zero, so a moment before the epoch needs its remainder made
  // positive: -1 microsecond gives 0 and -1, then becomes second -1 with 999999 micros. Comparing
  // instants relies on micros staying within 0..999999.
  std::int64_t s = us / 1000000;
  std::int64_t rest = us % 1000000;
  if (rest < 0) {
    rest += 1000000;
    --s;
  }
  return PanelInstant{s, static_cast<std::int32_t>(rest)};
}

namespace {

// Exactly n digits at pos.
bool digits(std::string_view t, std::size_t& pos, int n, int& out) {
  // pos and out change only on success, so a caller may try an optional field and go on from the
  // same place.
  if (pos + static_cast<std::size_t>(n) > t.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = t[pos + static_cast<std::size_t>(i)];
    if (!foundation::isAsciiDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  pos += static_cast<std::size_t>(n);
  out = v;
  return true;
}

// The offset of local time from UTC at a wall-clock time, in seconds; 0
// outside what the system's tables cover.
std::int64_t localOffsetAt(std::int64_t wallSeconds) {
  // Two rounds: the offset at the guess, then at the corrected guess.
  std::int64_t guess = wallSeconds;
  // A failed lookup returns what the earlier round found, or 0 in the first. At UTC+8, wall time
  // 28800 is first looked up as if it were UTC, then as 0, the real moment; the second lookup
  // matters near a clock change.
  std::int64_t offset = 0;
  for (int round = 0; round < 2; ++round) {
    const std::time_t t = static_cast<std::time_t>(guess);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return offset;
    offset = local.tm_gmtoff;
    guess = wallSeconds - offset;
  }
  return offset;
}

}  // namespace

namespace {

// The rest after a year of `yearLen` digits at `pos`.
std::optional<PanelInstant> parseAfterYear(std::string_view t, std::size_t pos, std::size_t yearLen, int sign) {
  std::int64_t year = 0;
  for (std::size_t i = 0; i < yearLen; ++i) year = year * 10 + (t[pos + i] - '0');
  pos += yearLen;
  year *= sign;
  int month = 0, day = 0;
  if (pos < t.size() && t[pos] == '-') ++pos;
  if (!digits(t, pos, 2, month)) return std::nullopt;
  if (pos < t.size() && t[pos] == '-') ++pos;
  if (!digits(t, pos, 2, day)) return std::nullopt;

  int hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;
  bool zoned = false;
  std::int64_t zoneOffset = 0;
  if (pos < t.size()) {
    if (t[pos] != 'T' && t[pos] != ' ') return std::nullopt;
    ++pos;
    if (!digits(t, pos, 2, hour)) return std::nullopt;
    auto colonThen = [&](int& out) {
      std::size_t p = pos;
      if (p < t.size() && t[p] == ':') ++p;
      if (!digits(t, p, 2, out)) return false;
      pos = p;
      return true;
    };
    // Minutes and seconds are optional, and colonThen moves pos only when two digits follow: in
    // 08+08:00 the minutes fail at the sign and the zone is read from there.
    if (colonThen(minute) && colonThen(second)) {
      if (pos < t.size() && (t[pos] == '.' || t[pos] == ',')) {
        ++pos;
        std::size_t n = 0;
        std::int64_t frac = 0;
        while (pos < t.size() && foundation::isAsciiDigit(t[pos])) {
          // Digits past the sixth are dropped, not rounded; shorter fractions are padded, so .5
          // gives 5 and then 500000.
          if (n < 6) frac = frac * 10 + (t[pos] - '0');
          ++n;
          ++pos;
        }
        if (n == 0) return std::nullopt;
        for (std::size_t i = n; i < 6; ++i) frac *= 10;
        micros = frac;
      }
    }
    // The zone.
    std::size_t p = pos;
    // The blank is skipped on a copy of pos, so a trailing blank with no zone behind it fails the
    // end check below.
    if (p < t.size() && t[p] == ' ') ++p;
    if (p < t.size() && (t[p] == 'Z' || t[p] == 'z')) {
      zoned = true;
      pos = p + 1;
    } else if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
      const int zsign = t[p] == '-' ? -1 : 1;
      ++p;
      int zh = 0, zm = 0;
      if (!digits(t, p, 2, zh)) return std::nullopt;
      std::size_t q = p;
      if (q < t.size() && t[q] == ':') ++q;
      if (digits(t, q, 2, zm)) p = q;
      zoned = true;
      zoneOffset = zsign * (zh * 3600LL + zm * 60LL);
      pos = p;
    }
    if (pos != t.size()) return std::nullopt;
  }

  const std::int64_t wall = foundation::daysFromCivil(year, month, day) * 86400 + hour * 3600LL + minute * 60LL + second;
  const std::int64_t utc = zoned ? wall - zoneOffset : wall - localOffsetAt(wall);
  return PanelInstant{utc, static_cast<std::int32_t>(micros)};
}

}  // namespace

std::optional<PanelInstant> parsePanelDateTime(std::string_view t) {
  std::size_t pos = 0;
  int sign = 1;
  if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    sign = t[pos] == '-' ? -1 : 1;
    ++pos;
  }
  // With 20240305 eight digits lie ahead: year 202403 leaves month 05 and no day, year 20240
  // leaves month 30 and a single digit, and year 2024 fits. Fewer than four digits never enter the
  // loop.
  std::size_t digitsAhead = 0;
  while (pos + digitsAhead < t.size() && foundation::isAsciiDigit(t[pos + digitsAhead])) ++digitsAhead;
  // The year takes four to six digits, as many as leave a date behind
  // (20240305 is 2024-03-05; 202403-05 too).
  for (std::size_t yearLen = std::min<std::size_t>(6, digitsAhead); yearLen >= 4; --yearLen)
    if (auto at = parseAfterYear(t, pos, yearLen, sign)) return at;
  return std::nullopt;
}

SubscriptionStatus planStatusOf(const std::optional<UserPlan>& plan, PanelInstant now) {
  // The order of the tests ranks the states: a missing plan hides an expiry, and an expiry hides
  // used-up traffic. An expiry text that can't be read is passed over, not treated as expired.
  if (!plan) return SubscriptionStatus::noPlan;
  const std::string name = foundation::trimText(plan->planName.value_or(std::string()));
  if (name.empty() || name == "无订阅") return SubscriptionStatus::noPlan;
  const std::string expired = foundation::trimText(plan->expired.value_or(std::string()));
  if (!expired.empty()) {
    std::string text = expired;
    if (auto blank = text.find(' '); blank != std::string::npos) text[blank] = 'T';
    if (auto at = parsePanelDateTime(text); at && *at < now) return SubscriptionStatus::expired;
  }
  // The comparison with itself is false only for NaN, which !(x > 0) would otherwise count as no
  // traffic.
  if (plan->tfPercentage && !(*plan->tfPercentage > 0) && *plan->tfPercentage == *plan->tfPercentage)
    return SubscriptionStatus::noTraffic;
  return SubscriptionStatus::active;
}

SubscriptionStatus planStatusOf(const std::optional<UserPlan>& plan) {
  return planStatusOf(plan, instantOf(std::chrono::system_clock::now()));
}

SyncAnswer readSyncAnswer(const json::object& decoded) {
  SyncAnswer a;
  if (auto it = decoded.find("status"); it != decoded.end()) {
    const json::value& v = it->value();
    if (v.is_int64()) a.status = v.as_int64();
    else if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      a.status = static_cast<std::int64_t>(v.as_uint64());
    else if (v.is_string()) {
      const std::string text(v.as_string());
      char* end = nullptr;
      // strtoll reports overflow through errno and never clears it, hence the reset. The end test
      // rejects texts with a tail, such as 1x, and leaves status at 0.
      errno = 0;
      const long long n = std::strtoll(text.c_str(), &end, 10);
      if (!text.empty() && end == text.c_str() + text.size() && errno == 0) a.status = n;
    }
    // The integer 1, as the panel sends it (its text form from the envelope).
    a.ok = a.status == 1 && (v.is_int64() || v.is_uint64() || v.is_string());
  }
  if (auto it = decoded.find("msg"); it != decoded.end()) {
    if (it->value().is_string()) a.msg = std::string(it->value().as_string());
    else if (!it->value().is_null()) a.msg = json::serialize(it->value());
  }
  for (auto [key, member] : {std::pair{"configsNodes", &a.configsNodes}, {"vorta", &a.vorta}}) {
    auto it = decoded.find(key);
    if (it != decoded.end() && it->value().is_string()) *member = std::string(it->value().as_string());
  }
  return a;
}

// Status 0 also stands for an absent or unreadable status, so the exact text of msg settles it.
bool isUserInfoError(const SyncAnswer& a) { return a.status == 0 && a.msg && *a.msg == "User information error"; }

std::string nodesDigest(std::string_view plainNodes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(plainNodes.data(), plainNodes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

bool shouldWriteProfile(std::string_view plainNodes, const std::optional<std::string>& lastWrittenDigest, bool force,
                        bool targetUsable) {
  // A blank list is refused even when forced, so it never leads to a write.
  if (foundation::trimText(plainNodes).empty()) return false;
  if (force || !targetUsable || !lastWrittenDigest) return true;
  return *lastWrittenDigest != nodesDigest(plainNodes);
}

}  // namespace tarvix::panel
