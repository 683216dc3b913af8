// The quota line of a profile: nothing without a total, the share used held
// to 0 .. 1, the traffic texts and the expiry as the zone's day.
#include "widgets/subscription_info.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarvix::widgets {
namespace {

using foundation::SubscriptionInfo;

SubscriptionInfo quota(std::int64_t up, std::int64_t down, std::int64_t total, std::int64_t expire) {
  SubscriptionInfo s;
  s.upload = up;
  s.download = down;
  s.total = total;
  s.expire = expire;
  return s;
}

constexpr std::int64_t GB = 1024LL * 1024 * 1024;
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

TEST(SubscriptionInfoLine, EmptyWithoutAQuota) {
  const QTimeZone utc = QTimeZone::utc();
  EXPECT_FALSE(subscriptionLine(std::nullopt, utc, "Long term effective"));
  EXPECT_FALSE(subscriptionLine(quota(5, 5, 0, 0), utc, "Long term effective"));
}

TEST(SubscriptionInfoLine, TrafficShareAndExpiry) {
  struct Case {
    SubscriptionInfo info;
    QTimeZone zone;
    double progress;
    const char* text;
  } const cases[] = {
      {quota(GB / 2, GB, 10 * GB, 0), QTimeZone::utc(), 0.15, "1.5GB / 10GB · Long term effective"},
      {quota(0, 0, 1024, 1'700'000'000), QTimeZone::utc(), 0, "0B / 1KB · 2023-11-14"},
      // 22:13 UTC is the next day nine hours east.
      {quota(0, 0, 1024, 1'700'000'000), QTimeZone(9 * 3600), 0, "0B / 1KB · 2023-11-15"},
      {quota(0, 0, 1024, -86400), QTimeZone::utc(), 0, "0B / 1KB · 1969-12-31"},
      // More used than there is: the bar stays full.
      {quota(3 * GB, 0, GB, 0), QTimeZone::utc(), 1, "3GB / 1GB · Long term effective"},
      // Counts at the top of the range add up without overflowing.
      {quota(kMax, kMax, kMax, 0), QTimeZone::utc(), 1, "16777216TB / 8388608TB · Long term effective"},
      {quota(-GB, 0, GB, 0), QTimeZone::utc(), 0, "-1073741824B / 1GB · Long term effective"},
      // A server's stray expiry past any calendar: the line ends at the total.
      {quota(0, 0, 1024, kMax), QTimeZone::utc(), 0, "0B / 1KB"},
  };
  for (const auto& c : cases) {
    const auto line = subscriptionLine(c.info, c.zone, "Long term effective");
    ASSERT_TRUE(line) << c.text;
    EXPECT_DOUBLE_EQ(line->progress, c.progress) << c.text;
    EXPECT_EQ(line->text, c.text);
  }
}

TEST(SubscriptionInfoLine, DatesAtTheCalendarsEnds) {
  const QTimeZone utc = QTimeZone::utc();
  EXPECT_EQ(expiryDate(253402300799, utc), "9999-12-31");
  EXPECT_EQ(expiryDate(253402300800, utc), "+010000-01");  // ten characters of "+010000-01-01"
  EXPECT_EQ(expiryDate(8'640'000'000'000, utc), "+275760-09");
  EXPECT_FALSE(expiryDate(8'640'000'000'001, utc));
  EXPECT_FALSE(expiryDate(std::numeric_limits<std::int64_t>::min(), utc));
}

}  // namespace
}  // namespace tarvix::widgets
