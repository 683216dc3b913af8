#include "widgets/relative_time.hpp"

#include "l10n/l10n.hpp"

namespace tarvix::widgets {

namespace f = foundation;

QString relativeTimeText(std::chrono::microseconds age) {
  const std::int64_t us = age.count();
  constexpr std::int64_t kDay = 86'400'000'000, kHour = 3'600'000'000, kMinute = 60'000'000;
  // The accessors read the process's message state, not the instance:
  // one instance serves every call (a card's line is read on each redraw).
  static const l10n::L10n& text = *new l10n::L10n;
  const std::int64_t days = us / kDay;
  if (days >= 365) return text.yearsAgo(static_cast<int>(days / 365));
  if (days >= 30) return text.monthsAgo(static_cast<int>(days / 30));
  if (days >= 1) return text.daysAgo(static_cast<int>(days));
  if (const std::int64_t hours = us / kHour; hours >= 1) return text.hoursAgo(static_cast<int>(hours));
  if (const std::int64_t minutes = us / kMinute; minutes >= 1) return text.minutesAgo(static_cast<int>(minutes));
  return text.justNow();
}

QString relativeTimeText(const f::DateTime& at, const f::DateTime& now) {
  return relativeTimeText(std::chrono::microseconds(now.micros() - at.micros()));
}

QString relativeTimeText(const f::DateTime& at) { return relativeTimeText(at, f::DateTime::now()); }

}  // namespace tarvix::widgets
