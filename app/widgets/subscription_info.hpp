// What a profile's quota shows: the share used and one line of used / total
// traffic and the expiry date.
#pragma once

#include "foundation/channel.hpp"

#include <QtCore/QTimeZone>

#include <optional>
#include <string>
#include <string_view>

namespace tarvix::widgets {

struct SubscriptionLine {
  double progress = 0;  // (upload + download) / total, held to 0 .. 1
  std::string text;     // "1.5GB / 10GB · 2027-03-01"
};

// Nothing to show without a quota (no info, or total 0). `longTerm` is the
// text for an expiry of 0; the date is the day of `zone` at the expiry.
std::optional<SubscriptionLine> subscriptionLine(const std::optional<foundation::SubscriptionInfo>& info,
                                                 const QTimeZone& zone, std::string_view longTerm);

// "YYYY-MM-DD" of the instant `seconds` after the epoch in `zone` (years
// outside 0 .. 9999 signed and six digits wide, cut to ten characters);
// none for an instant the calendar cannot hold.
std::optional<std::string> expiryDate(std::int64_t seconds, const QTimeZone& zone);

}  // namespace tarvix::widgets
