/*
 * Turns panel answers, the cached plan and clock values into the texts, colours and choices of the
 * panel pages. The functions keep no state between calls: the current time, the mounted flag and
 * the chosen proxy come in as arguments. Date texts of the plan card, the status rule and the
 * announcements all pass through readPanelDateTime, and a text it rejects counts as no date, not
 * as an error. Links of the homepage answer and the notice must pass isWebLink before they enter a
 * result.
 */
#include "panel/home_rules.hpp"

#include "foundation/helpers.hpp"
#include "foundation/json.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tarvix::panel {

namespace json = boost::json;
namespace f = foundation;
using Clock = std::chrono::system_clock;

namespace {

using f::json::textForm;

// Pads by prefixing "0" and keeping the last two characters: 5 gives "05", 12 goes through "012"
// to "12". Values must lie in 0 to 99, as higher digits are cut off.
std::string two(std::int64_t v) {
  std::string s = "0" + std::to_string(v);
  return s.substr(s.size() - 2);
}

// Seconds since the epoch that a local date can be made of (years 1 to 9999).
constexpr std::int64_t kMinSeconds = -62135596800LL;
constexpr std::int64_t kMaxSeconds = 253402300799LL;

}  // namespace

// ---- Connect page ----

std::string formatUptime(std::optional<std::int64_t> millis) {
  if (!millis) return "00:00:00";
  // 3723000 ms is 3723 s: 1 hour, 62.05 minutes modulo 60 is 2, and 3723 modulo 60 is 3, so
  // "01:02:03".
  const double seconds = double(*millis) / 1000.0;
  const double hours = std::floor(seconds / 3600);
  // The hours are capped before they reach two(), which would show 100 as "00".
  if (hours > 99) return "99:59:59";
  if (seconds < 0) return "00:00:00";
  const auto minutes = std::int64_t(std::floor(std::fmod(seconds / 60, 60)));
  const auto secs = std::int64_t(std::floor(std::fmod(seconds, 60)));
  return two(std::int64_t(hours)) + ":" + two(minutes) + ":" + two(secs);
}

std::string nodeLabel(const std::vector<f::Group>& groups,
                      const std::function<std::optional<std::string>(const std::string&)>& selected) {
  // Only the first group that is not "GLOBAL" counts; when its name is empty or it has no choice,
  // later groups are not tried.
  auto main = std::find_if(groups.begin(), groups.end(), [](const f::Group& g) { return g.name != "GLOBAL"; });
  if (main == groups.end() || main->name.empty()) return std::string(kAutoSelectLabel);
  auto chosen = selected ? selected(main->name) : std::nullopt;
  if (!chosen || chosen->empty()) return std::string(kAutoSelectLabel);
  return *chosen;
}

// The order of the tests is the rule. A tap while connecting does nothing, and stopping comes
// before the mounted test, so a running connection can be stopped in either case. An open status
// dialog leads to a start instead of a second dialog, whatever the status is.
ConnectTap connectTapAction(bool connecting, bool started, bool mounted, f::SubscriptionStatus status,
                            bool statusDialogOpen) {
  if (connecting) return ConnectTap::ignore;
  if (started) return ConnectTap::stop;
  if (!mounted) return ConnectTap::ignore;
  if (status == f::SubscriptionStatus::active || statusDialogOpen) return ConnectTap::start;
  return ConnectTap::showStatus;
}

bool isWebLink(std::string_view link) {
  // Blanks, control characters and backslashes are refused anywhere in the link. The cast keeps
  // bytes from 0x80 up out of this test where char is signed, so UTF-8 text passes.
  for (char c : link)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return false;
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string_view rest;
  if (lower(link.substr(0, 7)) == "http://") rest = link.substr(7);
  else if (lower(link.substr(0, 8)) == "https://") rest = link.substr(8);
  else return false;
  // The host part ends at the first "/", "?" or "#"; without one, npos makes substr take all the
  // rest.
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']') == std::string_view::npos)
    authority = authority.substr(0, colon);
  return !authority.empty();
}

HomepageLink readHomepageLink(const json::object& decoded) {
  HomepageLink out;
  // The message is read before the success test, so a failed answer still carries the panel's
  // reason. An empty one becomes none.
  out.message = answerMessage(decoded);
  if (out.message && out.message->empty()) out.message.reset();
  if (!answerSucceeded(decoded)) return out;
  auto it = decoded.find("data");
  if (it == decoded.end() || it->value().is_null()) return out;
  std::string link = textForm(it->value());
  if (link.empty()) return out;
  if (!isWebLink(link)) {
    // Sets a link that was refused apart from an answer without a link; in both cases `link` stays
    // empty.
    out.refused = true;
    return out;
  }
  out.link = std::move(link);
  return out;
}

// ---- Dates ----

std::optional<Clock::time_point> readPanelDateTime(std::string_view text) {
  // `i` is the reading position shared by the lambdas below. Each step moves it past what it
  // accepted, and the text is valid only if it ends exactly at `n`.
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Reads exactly `count` digits. On failure neither `i` nor `out` changes, which the optional
  // parts below rely on to step back.
  auto digits = [&](std::size_t count, int& out) {
    if (i + count > n) return false;
    int v = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (!f::isAsciiDigit(text[i + k])) return false;
      v = v * 10 + (text[i + k] - '0');
    }
    out = v;
    i += count;
    return true;
  };
  int sign = 1;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    sign = text[i] == '-' ? -1 : 1;
    ++i;
  }
  // The length of the first digit run tells the two date forms apart. "2024-05-01" has a run of 4
  // followed by a hyphen; "20240501" has a run of 8, of which the last four are month and day,
  // leaving run - 4 digits for the year.
  std::size_t run = 0;
  while (i + run < n && f::isAsciiDigit(text[i + run])) ++run;
  int year = 0, month = 0, day = 0;
  if (i + run < n && text[i + run] == '-') {
    if (run < 4 || run > 6 || !digits(run, year)) return std::nullopt;
    ++i;
    if (!digits(2, month) || i >= n || text[i] != '-') return std::nullopt;
    ++i;
    if (!digits(2, day)) return std::nullopt;
  } else {
    if (run < 8 || run > 10 || !digits(run - 4, year) || !digits(2, month) || !digits(2, day)) return std::nullopt;
  }
  year *= sign;
  int hour = 0, minute = 0, second = 0;
  double fraction = 0;
  if (i < n && (text[i] == 'T' || text[i] == ' ')) {
    ++i;
    if (!digits(2, hour)) return std::nullopt;
    // Minutes and seconds are optional, each with or without a colon. A failed try puts `i` back
    // before the colon, so "10:3" keeps ":3" unread and the zone step rejects it, while a bare
    // "10" stands for 10:00.
    auto part = [&](int& out) {
      std::size_t save = i;
      if (i < n && text[i] == ':') ++i;
      if (digits(2, out)) return true;
      i = save;
      return false;
    };
    if (part(minute) && part(second) && i < n && (text[i] == '.' || text[i] == ',')) {
      ++i;
      std::size_t start = i;
      double scale = 0.1;
      while (i < n && f::isAsciiDigit(text[i])) {
        fraction += (text[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      // A point or comma needs at least one digit after it.
      if (i == start) return std::nullopt;
    }
  }
  std::optional<int> offsetMinutes;
  if (i < n) {
    if (text[i] == ' ') ++i;
    if (i < n && (text[i] == 'Z' || text[i] == 'z')) {
      ++i;
      offsetMinutes = 0;
    } else if (i < n && (text[i] == '+' || text[i] == '-')) {
      int zs = text[i] == '-' ? -1 : 1;
      ++i;
      int zh = 0, zm = 0;
      if (!digits(2, zh)) return std::nullopt;
      // The zone's minutes may be missing: "+08" gives 480. After "+08:" the position returns to
      // the colon, and the end test below rejects the text.
      std::size_t save = i;
      if (i < n && text[i] == ':') ++i;
      if (!digits(2, zm)) i = save;
      offsetMinutes = zs * (zh * 60 + zm);
    } else {
      return std::nullopt;
    }
  }
  if (i != n) return std::nullopt;
  // The day is not checked against the month. timegm and mktime carry the excess over, so 30
  // February 2024 becomes 1 March, and hour 24 becomes hour 0 of the next day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t t;
  if (offsetMinutes) {
    t = timegm(&tm);
    // The offset is subtracted to reach UTC: 10:00 at +05:30 is 330 minutes ahead and gives 04:30
    // UTC.
    t -= std::time_t(*offsetMinutes) * 60;
  } else {
    // -1 lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    t = std::mktime(&tm);
  }
  // -1 is both the error value and the real second before the epoch, so it is accepted for the two
  // years in which that second can fall.
  if (t == std::time_t(-1) && !(year == 1969 || year == 1970)) return std::nullopt;
  auto at = Clock::from_time_t(t);
  return at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(fraction));
}

std::string localDateText(Clock::time_point at) {
  std::time_t t = Clock::to_time_t(at);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  return std::to_string(tm.tm_year + 1900) + "-" + two(tm.tm_mon + 1) + "-" + two(tm.tm_mday);
}

// ---- Account page ----

std::string parseTrafficText(std::optional<std::string_view> text) {
  if (!text || text->empty()) return "-";
  // One such letter anywhere, in either case, marks the text as already formatted: "1.5 GB"
  // returns as it came.
  for (char c : *text) {
    char u = char(std::toupper(static_cast<unsigned char>(c)));
    if (u == 'G' || u == 'M' || u == 'K') return std::string(*text);
  }
  std::string_view t = f::trimAscii(*text);
  // Decimal forms only: no hexadecimal, no "inf" or "nan".
  bool plain = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return f::isAsciiDigit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
  });
  if (!plain) return std::string(*text);
  std::string s(t);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The character test lets through texts such as "1-2"; strtod stops early on them, and the
  // original text is returned. So is a number too large for a double.
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::string(*text);
  char buf[64];
  auto scaled = [&](double div, const char* unit) {
    std::snprintf(buf, sizeof buf, "%.2f %s", v / div, unit);
    return std::string(buf);
  };
  // 1536000 is below 1e9 but not below 1e6, so it is divided by 1e6 and shown as "1.54 MB".
  // Negative numbers fall through to the byte form.
  if (v >= 1e9) return scaled(1e9, "GB");
  if (v >= 1e6) return scaled(1e6, "MB");
  if (v >= 1e3) return scaled(1e3, "KB");
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string shortest(buf, p);
  // Whole numbers get a decimal place, 512 becoming "512.0"; a form with an exponent is left
  // alone.
  if (shortest.find_first_of(".e") == std::string::npos) shortest += ".0";
  return shortest + " B";
}

double remainingFraction(std::optional<double> tfPercentage) {
  // NaN has to be caught here because std::clamp would pass it through.
  if (!tfPercentage || std::isnan(*tfPercentage)) return 0;
  return std::clamp(*tfPercentage / 100.0, 0.0, 1.0);
}

std::string usageColour(double fraction) {
  // Exactly 0.2 is still red, and exactly 0.5 is already green.
  if (fraction <= 0.2) return std::string(kRed);
  if (fraction < 0.5) return std::string(kAmber);
  return std::string(kGreen);
}

// An expiry text that can't be read is still shown, but does not make the plan expired. The flags
// are set first, since badge, footer and renewal depend on them.
PlanCard planCardOf(const std::optional<UserPlan>& plan, Clock::time_point now) {
  PlanCard card;
  card.hasPlan = plan && plan->planName && !plan->planName->empty();
  if (plan && plan->expired && !plan->expired->empty()) {
    card.expiry = *plan->expired;
    auto at = readPanelDateTime(*plan->expired);
    card.expired = at && *at < now;
  }
  card.active = card.hasPlan && !card.expired;
  card.remaining = remainingFraction(plan ? plan->tfPercentage : std::nullopt);
  card.resetDays = plan ? plan->days : std::nullopt;
  if (plan && plan->planName && !plan->planName->empty()) card.planName = *plan->planName;
  card.badgeKey = card.active ? "panelPlanActive" : card.expired ? "panelPlanExpired" : "panelPlanInactive";
  card.badgeColour = std::string(card.active ? kGreen : kRed);
  auto opt = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  card.usedText = parseTrafficText(plan ? opt(plan->useTf) : std::nullopt);
  card.totalText = parseTrafficText(plan ? opt(plan->transferEnable) : std::nullopt);
  card.usage = usageColour(card.remaining);
  // The reset line wins over the expiry tip: an expired plan with 12 days to the reset shows the
  // reset line in red. Outside 1 to 30 days only an expired plan has a footer.
  if (card.resetDays && *card.resetDays >= 1 && *card.resetDays <= 30) {
    card.footerKey = "panelTrafficResetDays";
    card.footerColour = std::string(card.expired ? kRed : kAmber);
  } else if (card.expired) {
    card.footerKey = "panelPlanExpiredTip";
    card.footerColour = std::string(kRed);
  }
  if (plan && plan->residue) {
    std::string_view residue = f::trimAscii(*plan->residue);
    std::string_view total = plan->transferEnable ? f::trimAscii(*plan->transferEnable) : std::string_view();
    // The remaining text is left out when it equals the total, compared without outer blanks.
    if (!residue.empty() && residue != total) card.remainingText = parseTrafficText(*plan->residue);
  }
  card.renew = card.expired;
  return card;
}

// The first matching rule wins: a plan that is both expired and out of traffic reports expired. An
// unreadable expiry or a missing percentage doesn't count against the plan, which then stays
// active.
f::SubscriptionStatus planStatusStandIn(const std::optional<UserPlan>& plan, Clock::time_point now) {
  if (!plan) return f::SubscriptionStatus::noPlan;
  std::string_view name = plan->planName ? f::trimAscii(*plan->planName) : std::string_view();
  if (name.empty() || name == "无订阅") return f::SubscriptionStatus::noPlan;
  if (plan->expired) {
    std::string e(f::trimAscii(*plan->expired));
    if (!e.empty()) {
      if (auto blank = e.find(' '); blank != std::string::npos) e[blank] = 'T';
      if (auto at = readPanelDateTime(e); at && *at < now) return f::SubscriptionStatus::expired;
    }
  }
  if (plan->tfPercentage && !std::isnan(*plan->tfPercentage) && *plan->tfPercentage <= 0)
    return f::SubscriptionStatus::noTraffic;
  return f::SubscriptionStatus::active;
}

// ---- Notice ----

std::string cleanPanelText(const json::value* value) {
  if (!value || !value->is_string()) return {};
  std::string_view t = f::trimAscii(value->as_string());
  if (t.empty() || t == "{}" || t == "[]" || t == "null") return {};
  return std::string(t);
}

std::optional<PanelAlert> readPanelAlert(const json::object& decoded) {
  if (!answerSucceeded(decoded)) return std::nullopt;
  auto member = [&](std::string_view key) -> const json::value* {
    auto it = decoded.find(key);
    return it == decoded.end() ? nullptr : &it->value();
  };
  PanelAlert alert;
  alert.title = cleanPanelText(member("title"));
  alert.content = cleanPanelText(member("context"));
  // A placeholder such as "{}" was cleaned to empty, so it too falls back to "msg".
  if (alert.content.empty()) alert.content = cleanPanelText(member("msg"));
  if (const json::value* img = member("img"); img && img->is_string()) {
    std::string link(f::trimAscii(img->as_string()));
    if (isWebLink(link)) alert.image = std::move(link);
  }
  // A picture alone makes no notice, whereas an unusable picture link costs only the picture.
  if (alert.title.empty() && alert.content.empty()) return std::nullopt;
  return alert;
}

bool alertMayAsk(const std::optional<std::string>& dismissDate, const std::optional<std::int64_t>& lastShownMs,
                 const std::string& today, std::int64_t nowMs) {
  if (dismissDate && *dismissDate == today) return false;
  // Shown at 1000000, the notice is held back up to 1899999 and allowed from 1900000. The first
  // comparison keeps a clock that was set back from blocking it.
  if (lastShownMs && nowMs >= *lastShownMs && nowMs - *lastShownMs < kAlertSpacingMs) return false;
  return true;
}

// ---- Announcements ----

std::string announcementDate(const json::object& item) {
  const json::value* v = nullptr;
  // The choice depends on null or absence only; an unreadable "created_at" gives an empty date
  // without a look at "updated_at".
  if (auto it = item.find("created_at"); it != item.end() && !it->value().is_null()) v = &it->value();
  else if (auto up = item.find("updated_at"); up != item.end() && !up->value().is_null()) v = &up->value();
  if (!v) return {};
  auto fromSeconds = [](double seconds) -> std::string {
    if (!std::isfinite(seconds)) return {};
    double cut = std::trunc(seconds);
    // The range is tested while the value is still a double, before the conversion to time_t,
    // where a value that doesn't fit would be undefined.
    if (cut < double(kMinSeconds) || cut > double(kMaxSeconds)) return {};
    return localDateText(Clock::from_time_t(std::time_t(cut)));
  };
  if (v->is_int64()) return fromSeconds(double(v->as_int64()));
  if (v->is_uint64()) return fromSeconds(double(v->as_uint64()));
  if (v->is_double()) return fromSeconds(v->as_double());
  if (!v->is_string()) return {};
  std::string_view text = v->as_string();
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  bool integer = !text.empty() && ec == std::errc() && p == text.data() + text.size();
  if (!text.empty() && text.front() == '+') integer = false;
  // An integer text is taken as seconds before any date form, so the hyphenless "20240501" is a
  // moment in 1970 here.
  if (integer) return fromSeconds(double(n));
  // A text of many digits that does not fit is no date either.
  if (!text.empty() && std::all_of(text.begin(), text.end(), f::isAsciiDigit)) return {};
  auto at = readPanelDateTime(text);
  if (!at) return {};
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count();
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return {};
  return localDateText(*at);
}

// Three outcomes: an error, which drops the items already read; an empty optional when there is no
// list; and a vector, possibly empty, when there is one.
krav::Result<std::optional<std::vector<Announcement>>> readAnnouncements(const json::object& decoded) {
  auto data = decoded.find("data");
  if (data == decoded.end() || !data->value().is_array()) return std::optional<std::vector<Announcement>>();
  std::vector<Announcement> out;
  int position = 0;
  for (const json::value& v : data->value().as_array()) {
    if (!v.is_object()) return krav::Error::New("an announcement is not an object");
    const json::object& o = v.as_object();
    Announcement a;
    auto id = o.find("id");
    // The position counts from 0 and advances for items with an id as well, so it matches the
    // place in the list.
    a.key = id != o.end() && !id->value().is_null() ? textForm(id->value()) : std::to_string(position);
    auto title = o.find("title");
    a.title = title != o.end() && !title->value().is_null() ? textForm(title->value()) : std::string(kNoTitle);
    auto content = o.find("content");
    if (content != o.end() && !content->value().is_null()) a.content = textForm(content->value());
    a.date = announcementDate(o);
    out.push_back(std::move(a));
    ++position;
  }
  return std::optional<std::vector<Announcement>>(std::move(out));
}

// Index 0 gives 500, 3 gives 800, and 5 or more gives 1000; a negative index counts as 0.
int entranceMillis(int index) { return std::min(500 + 100 * std::max(index, 0), 1000); }

}  // namespace tarvix::panel
