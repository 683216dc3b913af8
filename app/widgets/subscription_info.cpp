#include "widgets/subscription_info.hpp"

#include "foundation/helpers.hpp"

#include <QtCore/QDateTime>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tarvix::widgets {

namespace {

// A date-time reaches 100 million days either side of the epoch; an expiry
// beyond that (a server's stray number) has no day to write.
constexpr std::int64_t kMaxSeconds = 8'640'000'000'000;

std::string yearText(int year) {
  char buf[16];
  const long long y = year;
  if (y >= 0 && y <= 9999) std::snprintf(buf, sizeof buf, "%04lld", y);
  else if (std::llabs(y) < 10000) std::snprintf(buf, sizeof buf, "-%04lld", std::llabs(y));
  else std::snprintf(buf, sizeof buf, "%c%06lld", y < 0 ? '-' : '+', std::llabs(y));
  return buf;
}

}  // namespace

std::optional<std::string> expiryDate(std::int64_t seconds, const QTimeZone& zone) {
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return std::nullopt;
  const QDateTime at = QDateTime::fromSecsSinceEpoch(seconds, zone);
  if (!at.isValid()) return std::nullopt;
  const QDate day = at.date();
  char rest[8];
  std::snprintf(rest, sizeof rest, "-%02d-%02d", day.month(), day.day());
  return (yearText(day.year()) + rest).substr(0, 10);
}

std::optional<SubscriptionLine> subscriptionLine(const std::optional<foundation::SubscriptionInfo>& info,
                                                 const QTimeZone& zone, std::string_view longTerm) {
  if (!info || info->total == 0) return std::nullopt;
  // In doubles: two counts near the top of the range would overflow as
  // integers.
  const double used = double(info->upload) + double(info->download);
  const double total = double(info->total);
  SubscriptionLine line;
  line.progress = std::clamp(used / total, 0.0, 1.0);
  line.text = foundation::toTrafficShow(used).text() + " / " + foundation::toTrafficShow(total).text();
  if (info->expire == 0) {
    line.text += " · " + std::string(longTerm);
  } else if (auto date = expiryDate(info->expire, zone)) {
    line.text += " · " + *date;
  }
  return line;
}

}  // namespace tarvix::widgets
