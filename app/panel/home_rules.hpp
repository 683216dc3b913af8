// The rules of the panel home, account and announcement screens (Qt-free):
// the run-time text, the node label, the store route, the plan card's
// values, the traffic texts, the notice ("alert") and announcement readers
// and the notice's once-a-day and 15-minute limits.
#pragma once

#include "common/result.hpp"
#include "foundation/channel.hpp"
#include "foundation/enums.hpp"
#include "panel/user_info.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::panel {

// ---- Connect page ----

// "HH:MM:SS"; none gives "00:00:00"; the display stops at "99:59:59".
std::string formatUptime(std::optional<std::int64_t> millis);

inline constexpr std::string_view kAutoSelectLabel = "Auto Select";
// The proxy chosen in the first group not named "GLOBAL"; "Auto Select"
// without such a group or choice.
std::string nodeLabel(const std::vector<foundation::Group>& groups,
                      const std::function<std::optional<std::string>(const std::string&)>& selected);

enum class ConnectTap { ignore, stop, start, showStatus };
// What a tap on the connect button does.
ConnectTap connectTapAction(bool connecting, bool started, bool mounted, foundation::SubscriptionStatus status,
                            bool statusDialogOpen);

// Only http and https addresses with a host leave the app.
bool isWebLink(std::string_view link);

// The "homepage" answer after decoding: the link when status is 1 and it is
// a web link, the panel's message.
struct HomepageLink {
  std::optional<std::string> message;
  std::optional<std::string> link;
  // A link was given but is not http or https.
  bool refused = false;
};
HomepageLink readHomepageLink(const boost::json::object& decoded);

// ---- Dates ----

// The panel's date-time texts: the whole text, a year of four to six
// digits (optional sign), month and day with or without hyphens; then
// after "T" or a blank an optional time (hours, minutes, seconds, a
// fraction), then an optional zone ("Z" or +hh[:mm]). Local time without a
// zone.
std::optional<std::chrono::system_clock::time_point> readPanelDateTime(std::string_view text);
// year-mm-dd of the local date of the time point.
std::string localDateText(std::chrono::system_clock::time_point at);

// ---- Account page ----

// "-" for none or empty; a text with G, M or K unchanged; a number in
// powers of 1000 ("1.50 MB", "512.0 B"); anything else unchanged.
std::string parseTrafficText(std::optional<std::string_view> text);

// The share of traffic left, 0..1 (0 without a figure or for NaN).
double remainingFraction(std::optional<double> tfPercentage);
// "#EF4444" to 0.2, "#F59E0B" below 0.5, "#10B981" from there.
std::string usageColour(double fraction);

inline constexpr std::string_view kGreen = "#10B981";
inline constexpr std::string_view kRed = "#EF4444";
inline constexpr std::string_view kAmber = "#F59E0B";

// Everything the plan card shows, derived from the cached plan.
struct PlanCard {
  bool hasPlan = false, expired = false, active = false;
  double remaining = 0;
  std::optional<std::int64_t> resetDays;
  std::string planName = "-";
  std::string badgeKey, badgeColour;
  // The expiry text unchanged; empty: no expiry line.
  std::string expiry;
  std::string usedText, totalText;
  std::string usage;  // the usage colour
  // "panelTrafficResetDays", "panelPlanExpiredTip" or "".
  std::string footerKey, footerColour;
  // Empty: no "Remaining" text.
  std::string remainingText;
  bool renew = false;
};
PlanCard planCardOf(const std::optional<UserPlan>& plan, std::chrono::system_clock::time_point now);

// The plan status rule, until the panel sync provides its own: no plan,
// an empty or "无订阅" plan name, an expiry in the past, no traffic left.
foundation::SubscriptionStatus planStatusStandIn(const std::optional<UserPlan>& plan,
                                                 std::chrono::system_clock::time_point now);

// ---- Notice ("alert") ----

// The trimmed text; "" for a value that is not a text, or is blank, "{}",
// "[]" or "null".
std::string cleanPanelText(const boost::json::value* value);

struct PanelAlert {
  std::string title, content, image;
};
// Status 1 and a title or a content ("context", else "msg"); the image
// only when it is a web link.
std::optional<PanelAlert> readPanelAlert(const boost::json::object& decoded);

inline constexpr std::string_view kAlertDismissKey = "panel_alert_dismiss_date";
inline constexpr std::string_view kAlertLastFetchKey = "panel_alert_last_fetch_ms";
inline constexpr std::int64_t kAlertSpacingMs = 900'000;
// Whether the panel may be asked: not dismissed today, not shown within
// the last 15 minutes (a stored time in the future counts as long ago).
bool alertMayAsk(const std::optional<std::string>& dismissDate, const std::optional<std::int64_t>& lastShownMs,
                 const std::string& today, std::int64_t nowMs);

// ---- Announcements ----

struct Announcement {
  std::string key;    // "id" as text, else the list position
  std::string title;  // "无标题" without one
  std::string content;
  std::string date;  // year-mm-dd, or empty
};
inline constexpr std::string_view kNoTitle = "无标题";
// The date line of "created_at" (else "updated_at"): seconds since the
// epoch as a number or an integer text, or a date-time text; empty when
// absent, unreadable or out of range.
std::string announcementDate(const boost::json::object& item);
// None when "data" is not a list (the cards stay); an item that is not an
// object fails the read.
krav::Result<std::optional<std::vector<Announcement>>> readAnnouncements(const boost::json::object& decoded);
// 500 ms plus 100 ms per place before it, at most 1000 ms.
int entranceMillis(int index);

}  // namespace tarvix::panel
