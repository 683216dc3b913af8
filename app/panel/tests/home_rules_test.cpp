// The panel home's rules as tables: the run time, the node label, the
// connect tap, links, the plan card, the traffic texts, the notice and the
// announcements' dates.
#include "panel/home_rules.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tarvix::panel {
namespace {

namespace f = foundation;
namespace json = boost::json;
using Clock = std::chrono::system_clock;

// The parse throws on malformed text and as_object() throws when the top level is no object, so a
// mistyped answer in a table ends the test with an exception instead of passing as an empty one.
json::object obj(std::string_view text) { return json::parse(text).as_object(); }

// The tests' dates are the zone's own: UTC.
struct UtcZone {
  // A date text without an offset is read in the process's zone. With the zone fixed, "2025-03-01"
  // gives the same epoch second on a machine in any part of the world.
  UtcZone() {
    // The last argument, 1, overwrites a TZ already set in the environment; with 0 the machine's
    // own value would win.
    setenv("TZ", "UTC", 1);
    // The C library caches the zone, so the new TZ has to be read in before a local time is
    // computed.
    tzset();
  }
};
// A namespace-scope object is built during static initialisation, before gtest runs a test body,
// so no date is read under the old zone. Moving it into one test would leave the others dependent
// on run order.
const UtcZone utc;

// The optional is dereferenced unchecked, so the text must be one that readPanelDateTime accepts;
// the PanelDateTimes table lists the accepted forms.
Clock::time_point at(const char* text) { return *readPanelDateTime(text); }

TEST(HomeRules, FormatUptime) {
  // Milliseconds are cut, not rounded: 999 stays at 00:00:00 and 3'599'999 at 00:59:59. 61'000 ms
  // is 61 s, so one minute and one second. 359'999'999 is the last value shown as it is; from
  // 360'000'000 (100 hours) the text stays at 99:59:59, which keeps two digits for the hours.
  struct Case {
    std::optional<std::int64_t> ms;
    const char* text;
  } cases[] = {{std::nullopt, "00:00:00"},    {0, "00:00:00"},           {999, "00:00:00"},
               {61'000, "00:01:01"},         {3'599'999, "00:59:59"},   {3'600'000, "01:00:00"},
               {359'999'999, "99:59:59"},    {360'000'000, "99:59:59"}, {9'000'000'000, "99:59:59"}};
  // A missing run time is printed as -1 in a failure message, which keeps it apart from the row
  // with 0.
  for (const auto& c : cases) EXPECT_EQ(formatUptime(c.ms), c.text) << (c.ms ? *c.ms : -1);
}

// Only the name is filled in, since the selected node reaches nodeLabel through the lookup
// callback and not through the group.
f::Group group(std::string name) {
  f::Group g;
  g.name = std::move(name);
  return g;
}

TEST(HomeRules, NodeLabel) {
  using Groups = std::vector<f::Group>;
  using Choices = std::map<std::string, std::string>;
  // The rows fix an order of preference: the first group not called GLOBAL decides, and its choice
  // becomes the label. GLOBAL's own choice is not a fallback, so with "Proxy" unchosen the label
  // is "Auto Select" even though GLOBAL has "hk". An empty choice or an empty group name also ends
  // in "Auto Select".
  struct Case {
    const char* what;
    Groups groups;
    Choices choices;
    const char* label;
  } cases[] = {
      {"no groups", {}, {}, "Auto Select"},
      {"only GLOBAL", {group("GLOBAL")}, {{"GLOBAL", "hk"}}, "Auto Select"},
      {"main without a choice", {group("GLOBAL"), group("Proxy")}, {{"GLOBAL", "hk"}}, "Auto Select"},
      {"main with an empty choice", {group("Proxy")}, {{"Proxy", ""}}, "Auto Select"},
      {"main's choice wins over GLOBAL's", {group("GLOBAL"), group("Proxy")}, {{"GLOBAL", "hk"}, {"Proxy", "jp"}}, "jp"},
      {"the first non-GLOBAL group", {group("A"), group("B")}, {{"A", "a1"}, {"B", "b1"}}, "a1"},
      {"a main group without a name", {group("")}, {{"", "x"}}, "Auto Select"},
  };
  for (const auto& c : cases) {
    // A group absent from the map gives nullopt, while one mapped to "" gives an optional holding
    // an empty string. Both forms of "no choice" therefore reach nodeLabel and must end in the
    // same label.
    auto label = nodeLabel(c.groups, [&](const std::string& g) -> std::optional<std::string> {
      auto it = c.choices.find(g);
      return it == c.choices.end() ? std::nullopt : std::optional(it->second);
    });
    EXPECT_EQ(label, c.label) << c.what;
  }
}

TEST(HomeRules, ConnectTap) {
  using S = f::SubscriptionStatus;
  // The rows show which condition wins. A running connect swallows the tap even when started is
  // set. A started connection can be stopped whatever the subscription's state, so an expired user
  // is not stuck with it. Only a tap that would start looks at mounted and at the status.
  struct Case {
    bool connecting, started, mounted;
    S status;
    // With the dialog already open, a status that would otherwise lead to showStatus starts the
    // connection instead, as the noTraffic row shows.
    bool dialogOpen;
    ConnectTap action;
  } cases[] = {
      {true, false, true, S::active, false, ConnectTap::ignore},
      {true, true, true, S::active, false, ConnectTap::ignore},
      {false, true, true, S::expired, false, ConnectTap::stop},
      {false, false, false, S::active, false, ConnectTap::ignore},
      {false, false, true, S::active, false, ConnectTap::start},
      {false, false, true, S::expired, false, ConnectTap::showStatus},
      {false, false, true, S::noPlan, false, ConnectTap::showStatus},
      {false, false, true, S::noTraffic, true, ConnectTap::start},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connectTapAction(c.connecting, c.started, c.mounted, c.status, c.dialogOpen), c.action);
}

TEST(HomeRules, WebLinksAndTheHomepageAnswer) {
  // The scheme is compared without regard to case, and a port, a user part, a query and a fragment
  // are all allowed.
  for (const char* good : {"https://shop.example.com/", "http://a.b", "HTTPS://x.y/p?q#f", "https://u@h:8443/x"})
    EXPECT_TRUE(isWebLink(good)) << good;
  for (const char* bad : {"", "file:///etc/passwd", "javascript:alert(1)", "ftp://x", "https://", "https:///path",
                          "https://a b", "data:text/html,hi", "tg://resolve", "https:\\\\x"})
    EXPECT_FALSE(isWebLink(bad)) << bad;

  // The raw string literals let the JSON keep its quotes unescaped. With status 1 and a web link,
  // both the link and the panel's message are handed on.
  auto link = readHomepageLink(obj(R"({"status":1,"data":"https://shop.example.com/x","msg":"ok"})"));
  EXPECT_EQ(link.link, "https://shop.example.com/x");
  EXPECT_EQ(link.message, "ok");
  // The refused flag tells a link that was present but not a web link from an answer without one;
  // in both cases link itself is empty.
  link = readHomepageLink(obj(R"({"status":1,"data":"file:///etc/passwd"})"));
  EXPECT_FALSE(link.link);
  EXPECT_TRUE(link.refused);
  // Status 0 drops the link although it is a valid https one, so only the panel's message is left
  // to show.
  link = readHomepageLink(obj(R"({"status":0,"data":"https://x.y","msg":"请先登录"})"));
  EXPECT_FALSE(link.link);
  EXPECT_EQ(link.message, "请先登录");
  // An empty "data" counts as no link, and a missing "msg" gives an empty optional rather than an
  // empty string.
  link = readHomepageLink(obj(R"({"status":1,"data":""})"));
  EXPECT_FALSE(link.link);
  EXPECT_FALSE(link.message);
}

TEST(HomeRules, PanelDateTimes) {
  struct Case {
    const char* text;
    // Seconds since 1970 in UTC; nullopt marks a text that must be rejected. A date alone means
    // midnight, 1740787200, and noon is 43'200 s later, 1740830400. The row with +02:00 lands on
    // the same second because 14:00 there is 12:00 UTC.
    std::optional<std::int64_t> epoch;
  } cases[] = {
      {"2025-03-01 12:00:00", 1740830400},  {"2025-03-01T12:00:00", 1740830400}, {"20250301T120000", 1740830400},
      {"2025-03-01", 1740787200},           {"2025-03-01T12", 1740830400},       {"2025-03-01T12:00:00Z", 1740830400},
      {"2025-03-01T14:00:00+02:00", 1740830400}, {"2025-03-01T12:00:00 +0000", 1740830400},
      {"2025-03-01T12:00:00.5", 1740830400},
      {" 2025-03-01", std::nullopt},        {"2025-03-01 ", std::nullopt},       {"2025-3-1", std::nullopt},
      {"2025-13-01", std::nullopt},         {"tomorrow", std::nullopt},          {"", std::nullopt},
      {"2025-03-01T", std::nullopt},        {"2025-03-01T12:00:00+", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = readPanelDateTime(c.text);
    // Rejected rows end here, since the lines below dereference the result. Blanks around the
    // date, one-digit months, month 13, a bare "T" and a bare "+" are all refused rather than
    // repaired.
    if (!c.epoch) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    // The cast to whole seconds cuts a fraction, so the ".5" row compares equal to the plain noon.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got->time_since_epoch()).count(), *c.epoch) << c.text;
  }
}

TEST(HomeRules, TrafficTexts) {
  // Plain numbers are taken as bytes and scaled in steps of 1000, not 1024: 2048 / 1000 = 2.048,
  // shown as "2.05 KB". Below 1000 there is one decimal, above it two. Whatever is not a finite
  // decimal number comes back unchanged, which covers texts with a unit, "0x10", "inf" and
  // "1e400", the last being too large for a double.
  struct Case {
    std::optional<std::string> in;
    const char* out;
  } cases[] = {{std::nullopt, "-"},        {"", "-"},
               {"10.5 GB", "10.5 GB"},     {"512m", "512m"},
               {"2K", "2K"},               {"abc", "abc"},
               {"512", "512.0 B"},         {"999", "999.0 B"},
               {"0.5", "0.5 B"},           {"1000", "1.00 KB"},
               {"1500000", "1.50 MB"},     {"1500000000", "1.50 GB"},
               {"  2048  ", "2.05 KB"},    {"0x10", "0x10"},
               {"inf", "inf"},             {"1e400", "1e400"},
               {"-5", "-5.0 B"},           {"1e3", "1.00 KB"}};
  for (const auto& c : cases) {
    // The view points into the row's own string, which outlives the call. Both branches need the
    // same optional type, hence the explicit construction.
    auto in = c.in ? std::optional<std::string_view>(*c.in) : std::nullopt;
    EXPECT_EQ(parseTrafficText(in), c.out) << (c.in ? *c.in : "none");
  }
}

// Everything but the name stays at its default, so a row changes just the fields it is about.
UserPlan plan(std::string name = "Pro") {
  UserPlan p;
  p.planName = std::move(name);
  return p;
}

TEST(HomeRules, PlanCard) {
  // A fixed moment is passed in instead of the real clock, so "past" and "future" expiries in the
  // table never change sides.
  const auto now = at("2025-06-01 00:00:00");
  // The plan is taken by value, edited by fn and returned, which lets each row state its one
  // difference inline without touching the plan of another row.
  auto with = [](UserPlan p, auto fn) {
    fn(p);
    return std::optional<UserPlan>(p);
  };
  // The remaining share is tfPercentage / 100 held within 0 to 1, so 130 gives 1 and -4 gives 0.
  // The usage colour follows from it: red up to and including 0.2, amber just above, green from
  // 0.5. An expiry that can't be read does not expire the plan.
  struct Case {
    const char* what;
    std::optional<UserPlan> plan;
    bool hasPlan, active, expired;
    double remaining;
    const char* usage;
    const char* badge;
    const char* footer;
    bool renew;
  } cases[] = {
      {"no record", std::nullopt, false, false, false, 0, "#EF4444", "panelPlanInactive", "", false},
      {"empty plan name", plan(""), false, false, false, 0, "#EF4444", "panelPlanInactive", "", false},
      {"tf 130 gives 1", with(plan(), [](UserPlan& p) { p.tfPercentage = 130; }), true, true, false, 1, "#10B981",
       "panelPlanActive", "", false},
      {"negative tf gives 0", with(plan(), [](UserPlan& p) { p.tfPercentage = -4; }), true, true, false, 0, "#EF4444",
       "panelPlanActive", "", false},
      {"0.2 is red", with(plan(), [](UserPlan& p) { p.tfPercentage = 20; }), true, true, false, 0.2, "#EF4444",
       "panelPlanActive", "", false},
      {"0.2001 is amber", with(plan(), [](UserPlan& p) { p.tfPercentage = 20.01; }), true, true, false, 0.2001,
       "#F59E0B", "panelPlanActive", "", false},
      {"0.5 is green", with(plan(), [](UserPlan& p) { p.tfPercentage = 50; }), true, true, false, 0.5, "#10B981",
       "panelPlanActive", "", false},
      {"a past expiry", with(plan(), [](UserPlan& p) { p.expired = "2025-01-01 00:00:00"; }), true, false, true, 0,
       "#EF4444", "panelPlanExpired", "panelPlanExpiredTip", true},
      {"a future expiry", with(plan(), [](UserPlan& p) { p.expired = "2025-12-01 00:00:00"; }), true, true, false, 0,
       "#EF4444", "panelPlanActive", "", false},
      {"an unreadable expiry", with(plan(), [](UserPlan& p) { p.expired = "soon"; }), true, true, false, 0, "#EF4444",
       "panelPlanActive", "", false},
      {"reset in 30 days, expired", with(plan(), [](UserPlan& p) {
         // The footer has room for one text, and here the reset notice wins over the expired tip,
         // while the badge stays expired and renew stays on. The rows after this one show that 31
         // days and 0 days give no reset notice.
         p.expired = "2025-01-01";
         p.days = 30;
       }),
       true, false, true, 0, "#EF4444", "panelPlanExpired", "panelTrafficResetDays", true},
      {"reset 31 days", with(plan(), [](UserPlan& p) { p.days = 31; }), true, true, false, 0, "#EF4444",
       "panelPlanActive", "", false},
      {"reset 0 days", with(plan(), [](UserPlan& p) { p.days = 0; }), true, true, false, 0, "#EF4444",
       "panelPlanActive", "", false},
      {"\"无订阅\" still shows a card", plan("无订阅"), true, true, false, 0, "#EF4444", "panelPlanActive", "", false},
  };
  for (const auto& c : cases) {
    PlanCard card = planCardOf(c.plan, now);
    EXPECT_EQ(card.hasPlan, c.hasPlan) << c.what;
    EXPECT_EQ(card.active, c.active) << c.what;
    EXPECT_EQ(card.expired, c.expired) << c.what;
    // 20.01 / 100 need not be the same double as the literal 0.2001, so the comparison allows a
    // few units in the last place.
    EXPECT_DOUBLE_EQ(card.remaining, c.remaining) << c.what;
    EXPECT_EQ(card.usage, c.usage) << c.what;
    EXPECT_EQ(card.badgeKey, c.badge) << c.what;
    EXPECT_EQ(card.footerKey, c.footer) << c.what;
    EXPECT_EQ(card.renew, c.renew) << c.what;
  }
  // The expiry line and the traffic figures.
  UserPlan p = plan();
  // An expiry that can't be read as a date is shown as the panel sent it.
  p.expired = "soon";
  p.useTf = "1500000";
  // The blanks around the number must not matter, neither for the total's text nor for the
  // comparison with residue.
  p.transferEnable = " 10000000000 ";
  p.residue = "10000000000";
  PlanCard card = planCardOf(p, now);
  EXPECT_EQ(card.expiry, "soon");
  EXPECT_EQ(card.usedText, "1.50 MB");
  EXPECT_EQ(card.totalText, "10.00 GB");
  EXPECT_EQ(card.remainingText, "");  // nothing used yet
  // A residue of blanks gives an empty text, not a "-" or a zero.
  p.residue = "   ";
  EXPECT_EQ(planCardOf(p, now).remainingText, "");
  // Now residue differs from the total, so it is formatted: 9'000'000'000 / 10^9 is "9.00 GB".
  p.residue = "9000000000";
  EXPECT_EQ(planCardOf(p, now).remainingText, "9.00 GB");
  // 12 days lies within the reset notice's range, and the notice has the amber colour.
  p.days = 12;
  EXPECT_EQ(planCardOf(p, now).footerColour, "#F59E0B");
}

TEST(HomeRules, PlanStatusStandIn) {
  using S = f::SubscriptionStatus;
  const auto now = at("2025-06-01 00:00:00");
  auto p = plan();
  EXPECT_EQ(planStatusStandIn(std::nullopt, now), S::noPlan);
  // The name is trimmed before it is judged, so blanks count as no plan. The same goes for "无订阅",
  // which means no plan here although planCardOf still shows a card for it.
  EXPECT_EQ(planStatusStandIn(plan("  "), now), S::noPlan);
  EXPECT_EQ(planStatusStandIn(plan(" 无订阅 "), now), S::noPlan);
  EXPECT_EQ(planStatusStandIn(p, now), S::active);
  // The blanks around the date must be trimmed first: readPanelDateTime refuses them, and an
  // unreadable date would not count as expired.
  p.expired = " 2025-01-01 10:00:00 ";
  EXPECT_EQ(planStatusStandIn(p, now), S::expired);
  // The expiry is moved past now so that it no longer decides the result and the percentage can.
  p.expired = "2026-01-01";
  // An explicit 0 means the traffic is used up; the unset percentage of the plan above was still
  // active.
  p.tfPercentage = 0;
  EXPECT_EQ(planStatusStandIn(p, now), S::noTraffic);
  // The value is a percentage, so this is half a percent, and anything above zero keeps the plan
  // active.
  p.tfPercentage = 0.5;
  EXPECT_EQ(planStatusStandIn(p, now), S::active);
}

TEST(HomeRules, NoticeFields) {
  // The content is "context", or "msg" when that has nothing to show. Texts are trimmed, and
  // "null", "{}" and "[]" count as empty. An alert needs a title or a content: an image alone
  // shows nothing. An image that is no web link or no string is dropped without losing the alert.
  struct Case {
    const char* answer;
    bool shown;
    const char* title;
    const char* content;
    const char* image;
  } cases[] = {
      {R"({"status":1,"title":"Hello","context":"Body","img":"https://x.y/a.png"})", true, "Hello", "Body",
       "https://x.y/a.png"},
      {R"({"status":1,"msg":"Only msg"})", true, "", "Only msg", ""},
      {R"({"status":1,"title":"null","context":"{}"})", false, "", "", ""},
      {R"({"status":1,"title":" [] ","context":"  ","msg":null})", false, "", "", ""},
      {R"({"status":1,"img":"https://x.y/a.png"})", false, "", "", ""},
      {R"({"status":0,"title":"Hello"})", false, "", "", ""},
      {R"({"status":1,"title":"T","img":"file:///etc/passwd"})", true, "T", "", ""},
      {R"({"status":1,"title":"T","img":7})", true, "T", "", ""},
      {R"({"status":1,"title":5,"context":"  padded  "})", true, "", "padded", ""},
  };
  for (const auto& c : cases) {
    auto alert = readPanelAlert(obj(c.answer));
    EXPECT_EQ(alert.has_value(), c.shown) << c.answer;
    // Whether an alert was expected is checked above; this only keeps the field checks from
    // dereferencing an empty optional.
    if (!alert) continue;
    EXPECT_EQ(alert->title, c.title) << c.answer;
    EXPECT_EQ(alert->content, c.content) << c.answer;
    EXPECT_EQ(alert->image, c.image) << c.answer;
  }
}

TEST(HomeRules, NoticeLimits) {
  // Milliseconds, like the stored time passed as the second argument.
  const std::int64_t now = 1'000'000'000'000;
  EXPECT_TRUE(alertMayAsk(std::nullopt, std::nullopt, "2025-06-01", now));
  // A stored day equal to today blocks asking for the rest of that day; yesterday's no longer
  // does.
  EXPECT_FALSE(alertMayAsk(std::string("2025-06-01"), std::nullopt, "2025-06-01", now));
  EXPECT_TRUE(alertMayAsk(std::string("2025-05-31"), std::nullopt, "2025-06-01", now));
  // The pause between two requests is 900'000 ms, or 15 minutes. One millisecond less still
  // blocks, and exactly 15 minutes is enough.
  EXPECT_FALSE(alertMayAsk(std::nullopt, now - 899'999, "2025-06-01", now));
  EXPECT_TRUE(alertMayAsk(std::nullopt, now - 900'000, "2025-06-01", now));
  // A stored time ahead of the clock does not keep the notice away forever.
  EXPECT_TRUE(alertMayAsk(std::nullopt, now + 5'000'000, "2025-06-01", now));
}

TEST(HomeRules, AnnouncementDatesAndFallbacks) {
  // "created_at" comes first and "updated_at" fills in when it is null or missing. Numbers and
  // digit strings are epoch seconds: 1714557600 is 10:00 UTC on 2024-05-01, and 0 is a real date,
  // not a missing one. A value out of range gives an empty date instead of overflowing;
  // -62135596801 is one second before the year 1.
  struct Case {
    const char* item;
    const char* date;
  } cases[] = {
      {R"({"created_at":0})", "1970-01-01"},
      {R"({"created_at":1714557600.9})", "2024-05-01"},
      {R"({"created_at":"1714557600"})", "2024-05-01"},
      {R"({"updated_at":"2024-05-01 10:00:00"})", "2024-05-01"},
      {R"({"created_at":null,"updated_at":"2024-05-01T10:00:00"})", "2024-05-01"},
      {R"({"created_at":"2024-05-02","updated_at":"2024-05-01"})", "2024-05-02"},
      {R"({"created_at":"not a date"})", ""},
      {R"({"created_at":true})", ""},
      {R"({"created_at":1e300})", ""},
      {R"({"created_at":"99999999999999999999"})", ""},
      {R"({"created_at":-62135596801})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(announcementDate(obj(c.item)), c.date) << c.item;

  // The key is the item's id as text, or its position when it has none: the second item gets "1".
  // Only a missing title is replaced by "无标题"; an empty one stays empty, and a number becomes its
  // text.
  auto read = readAnnouncements(obj(R"({"data":[{"title":"A","content":"x","id":7},{"content":"y"},
                                                 {"title":"","created_at":"bad"},{"title":42}]})"));
  // The outer layer tells whether the answer could be read and the inner one whether it held a
  // list, so both are checked before the double dereference.
  ASSERT_TRUE(read && *read);
  // A reference into read, which must stay alive and unchanged while the list is in use.
  const auto& list = **read;
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].key, "7");
  EXPECT_EQ(list[0].title, "A");
  EXPECT_EQ(list[1].title, "无标题");
  EXPECT_EQ(list[1].key, "1");
  EXPECT_EQ(list[2].title, "");
  EXPECT_EQ(list[2].date, "");
  EXPECT_EQ(list[3].title, "42");
  // "data" null or no list keeps the cards; an item that is no object fails.
  auto none = readAnnouncements(obj(R"({"data":null})"));
  // Success with an empty optional: the caller can tell "nothing new" from a failure and from an
  // empty list.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(readAnnouncements(obj(R"({"data":[1]})")));

  // The time is 500 ms plus 100 ms per position, capped at 1000. Position 5 reaches the cap with
  // 500 + 5 * 100, and later ones stay there.
  int expected[] = {500, 600, 700, 800, 900, 1000, 1000, 1000, 1000, 1000};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(entranceMillis(i), expected[i]);
}

}  // namespace
}  // namespace tarvix::panel
