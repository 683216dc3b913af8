// The ticket, invite and commission readers as tables: the "created_at"
// forms, strict numbers, codes, pages, links and amounts.
#include "panel/panel_records.hpp"

#include <boost/json.hpp>

#include <gmock/gmock.h>

#include <cmath>
#include <ctime>
#include <limits>

namespace tarvix::panel {
namespace {

namespace bj = boost::json;

// Feeds JSON snippets and typed texts to the record readers and formatters and compares the
// results with tables of expected values. The readers take the current time as an argument, so
// this fixed value makes the fallback for an unreadable date predictable. The tables mark where a
// reader is lenient, using a default or turning a number into text, and where a wrong type fails
// the record or the whole list.
constexpr std::int64_t kNow = 1800000000;

// Turns a local wall-clock time into Unix seconds, so the expected values follow the time zone of
// the machine running the test. The tm fields count years from 1900 and months from 0: May 2024
// becomes 124 and 4.
std::int64_t localSecs(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies on that date; 0 would
  // give a result an hour off in summer in zones that use it.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(PanelRecordsTest, CreatedAtForms) {
  struct Case {
    const char* json;  // the value of "created_at"; nullptr: absent
    std::int64_t want;
  };
  // Texts without a zone are local time, while a Z or an offset fixes the instant: 08:00 at +08:00
  // lies 28800 seconds before 08:00Z, and the .250 is dropped. Whatever cannot be read gives kNow
  // and does not fail the record, including 18446744073709551615, which is too large for a signed
  // 64-bit integer.
  const Case cases[] = {
      {"1700000000", 1700000000},
      {"\"2024-05-01 08:00:00\"", localSecs(2024, 5, 1, 8, 0, 0)},
      {"\"2024-05-01T08:00:00\"", localSecs(2024, 5, 1, 8, 0, 0)},
      {"\"2024-05-01\"", localSecs(2024, 5, 1, 0, 0, 0)},
      {"\"2024-05-01T08:00:00Z\"", 1714550400},
      {"\"2024-05-01T08:00:00.250+08:00\"", 1714550400 - 8 * 3600},
      {"\"20240501T0800\"", localSecs(2024, 5, 1, 8, 0, 0)},
      {"1700000000.5", kNow},  // a real number is no count of seconds
      {"1.7e9", kNow},
      {"\"1700000000\"", kNow},  // a number in a text is no date-time
      {"\"yesterday\"", kNow},
      {"\"2024-13-01\"", kNow},
      {"\"2024-05-01 25:00\"", kNow},
      {"\"\"", kNow},
      {"null", kNow},
      {"true", kNow},
      {"[1]", kNow},
      {"18446744073709551615", kNow},
      {nullptr, kNow},
  };
  for (const auto& c : cases) {
    // Tickets and commission records are both read from this object, so the two readers must agree
    // on every form.
    bj::object o{{"id", 1}};
    if (c.json) o["created_at"] = bj::parse(c.json);
    auto ticket = ticketFromJson(o, kNow);
    ASSERT_TRUE(ticket) << (c.json ? c.json : "absent");
    EXPECT_EQ(ticket->createdAt, c.want) << (c.json ? c.json : "absent");
    auto log = commissionLogFromJson(o, kNow);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->createdAt, c.want) << (c.json ? c.json : "absent");
  }
  EXPECT_EQ(formatTicketDate(localSecs(2024, 5, 1, 8, 0, 0)), "2024/05/01");
  EXPECT_EQ(formatMessageTime(localSecs(2024, 5, 1, 8, 0, 0)), "05-01 08:00");
}

TEST(PanelRecordsTest, TicketFieldsAreReadStrictly) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Absent and null fields take defaults, but a text where a number belongs fails the ticket. A
  // "message" that is not a list, or list items that are not objects, are passed over; a wrong
  // type inside a message object fails the whole ticket.
  const Case cases[] = {
      {R"({"id":3,"subject":"Hi","status":1,"reply_status":1,"level":2})", true},
      {R"({"id":3.9})", true},
      {R"({})", true},
      {R"({"id":null,"subject":null,"status":null})", true},
      {R"({"id":"3"})", false},
      {R"({"status":"1"})", false},
      {R"({"reply_status":"1"})", false},
      {R"({"level":"1"})", false},
      {R"({"message":[{"id":"1"}]})", false},
      {R"({"message":[{"user_id":"1"}]})", false},
      {R"({"message":[{"is_me":1}]})", false},
      {R"({"message":[{"is_me":null,"id":null}]})", true},
      {R"({"message":"text"})", true},
      {R"({"message":[1,2]})", true},
      {R"([1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(ticketFromJson(bj::parse(c.json), kNow)), c.ok) << c.json;

  auto t = ticketFromJson(bj::parse(R"({"id":3.9,"subject":12,"status":1,"message":[
      {"message":"hello","is_me":true,"created_at":1700000000},{"message":7},{}]})"), kNow);
  ASSERT_TRUE(t);
  // Fractions are cut off, not rounded: 3.9 gives 3. Text fields accept numbers, so the subject 12
  // becomes "12".
  EXPECT_EQ(t->id, 3);
  EXPECT_EQ(t->subject, "12");
  EXPECT_FALSE(t->open());
  // Even the empty object counts as a message, with empty text and not the user's own.
  ASSERT_EQ(t->messages.size(), 3u);
  EXPECT_TRUE(t->messages[0].isMine);
  EXPECT_EQ(t->messages[0].createdAt, 1700000000);
  EXPECT_EQ(t->messages[1].text, "7");
  EXPECT_FALSE(t->messages[2].isMine);
  EXPECT_EQ(t->messages[2].text, "");
  // Without status and reply_status: open, awaiting the user.
  auto bare = ticketFromJson(bj::parse("{}"), kNow);
  EXPECT_TRUE(bare->open());
  EXPECT_EQ(bare->replyStatus, 0);
  EXPECT_TRUE(ticketFromJson(bj::parse(R"({"message":[1,2]})"), kNow)->messages.empty());
  // One bad ticket fails the list.
  EXPECT_FALSE(ticketsFromJson(bj::parse(R"([{"id":1},{"status":"x"}])").as_array(), kNow));
  // A non-object fails a list of tickets, unlike in a ticket's "message" list, where it is
  // skipped.
  EXPECT_FALSE(ticketsFromJson(bj::parse(R"([{"id":1},2])").as_array(), kNow));
}

TEST(PanelRecordsTest, InviteData) {
  struct Case {
    const char* json;
    std::vector<std::string> codes;
  };
  // The single "code" is put in front only when the list lacks it: Y goes before X and 7, while
  // ABC keeps its second place. Empty, null and code-less entries are dropped, and the number 7
  // becomes text.
  const Case cases[] = {
      {R"({"code":"ABC"})", {"ABC"}},
      {R"({"codes":["X","ABC"],"code":"ABC"})", {"X", "ABC"}},
      {R"({"codes":[{"code":"X"},{"other":1},{"code":""},"",7,{"code":null}],"code":"Y"})", {"Y", "X", "7"}},
      {R"({"codes":"X"})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    auto d = inviteDataFromJson(bj::parse(c.json).as_object());
    ASSERT_TRUE(d) << c.json;
    EXPECT_EQ(d->codes, c.codes) << c.json;
  }
  // Amounts arrive in hundredths, so 12345 reads as 123.45 and 50 as 0.5. The rate is taken as it
  // stands, the user count is cut to 7, and null counts as 0.
  auto d = inviteDataFromJson(bj::parse(R"({"invite_users":7.9,"invite_commission_rate":12.6,
      "invite_commission_balance":12345,"invite_get_amount":50,"invite_uncheck_commission_balance":null})").as_object());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->invitedUsers, 7);
  EXPECT_DOUBLE_EQ(d->commissionRate, 12.6);
  EXPECT_DOUBLE_EQ(d->availableCommission, 123.45);
  EXPECT_DOUBLE_EQ(d->totalCommission, 0.5);
  EXPECT_DOUBLE_EQ(d->pendingCommission, 0);
  for (const char* bad : {R"({"invite_users":"7"})", R"({"invite_commission_rate":"1"})",
                          R"({"invite_commission_balance":"1"})", R"({"invite_get_amount":true})",
                          R"({"invite_uncheck_commission_balance":[1]})"})
    EXPECT_FALSE(inviteDataFromJson(bj::parse(bad).as_object())) << bad;
}

TEST(PanelRecordsTest, CommissionRecordsAndPages) {
  auto c = commissionLogFromJson(bj::parse(R"({"trade_no":"ABCDEFGHIJKLM","get_amount":1234,"order_amount":5000})"), kNow);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tradeNo, "ABCDEFGHIJKLM");
  EXPECT_DOUBLE_EQ(c->commissionAmount, 12.34);
  EXPECT_DOUBLE_EQ(c->orderAmount, 50);
  // A missing trade number shows as a dash, and a numeric one is turned into text.
  EXPECT_EQ(commissionLogFromJson(bj::parse("{}"), kNow)->tradeNo, "-");
  EXPECT_EQ(commissionLogFromJson(bj::parse(R"({"trade_no":123})"), kNow)->tradeNo, "123");
  for (const char* bad : {R"({"get_amount":"1"})", R"({"order_amount":"1"})", "1", "\"x\""})
    EXPECT_FALSE(commissionLogFromJson(bj::parse(bad), kNow)) << bad;
  EXPECT_FALSE(commissionLogsFromJson(bj::parse(R"([{},3])").as_array(), kNow));

  // Ten records fill a page and a partial page counts: 10 gives 1, 11 gives 2. The result stays
  // within 1 and 9999, so 150000 records, which need 15000 pages, give 9999. The largest integer
  // catches a round-up that adds before dividing and overflows.
  const std::pair<std::int64_t, int> pages[] = {{0, 1}, {-5, 1}, {1, 1}, {10, 1}, {11, 2}, {150000, 9999},
                                                {std::numeric_limits<std::int64_t>::max(), 9999}};
  for (auto [total, want] : pages) EXPECT_EQ(commissionPages(total), want) << total;
}

TEST(PanelRecordsTest, LinksMethodsAndTexts) {
  // Without a base address the link is relative; without a code there is no link at all.
  const std::tuple<const char*, const char*, const char*> links[] = {
      {"", "ABC", "/#/register?code=ABC"},
      {"https://a.example", "ABC", "https://a.example/#/register?code=ABC"},
      {"https://a.example", "", ""},
  };
  for (auto [url, code, want] : links) EXPECT_EQ(inviteLink(url, code), want);
  EXPECT_EQ(trimInviteUrl("https://a.example/"), "https://a.example");
  // Only one trailing slash is removed.
  EXPECT_EQ(trimInviteUrl("https://a.example//"), "https://a.example/");

  // A text is split at commas, trimmed, and emptied of blank parts, so " alipay , ,USDT" gives two
  // methods. No value means that no usable setting was found, which differs from an empty list.
  const std::pair<const char*, std::optional<std::vector<std::string>>> methods[] = {
      {R"({"withdraw_methods":["alipay",1]})", std::vector<std::string>{"alipay", "1"}},
      {R"({"withdraw_methods":" alipay , ,USDT"})", std::vector<std::string>{"alipay", "USDT"}},
      {R"({"withdraw_methods":""})", std::nullopt},
      {R"({"withdraw_methods":3})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [json, want] : methods) EXPECT_EQ(withdrawMethodsOf(bj::parse(json).as_object()), want) << json;

  // Real numbers keep their decimal part, so 20.0 does not shrink to 20; null becomes an empty
  // text.
  const std::pair<const char*, std::string> texts[] = {
      {"\"a\"", "a"}, {"12", "12"}, {"20.0", "20.0"}, {"12.5", "12.5"}, {"true", "true"},
      {"null", ""},   {"[1]", "[1]"},
  };
  for (const auto& [json, want] : texts) EXPECT_EQ(recordText(bj::parse(json)), want) << json;
  EXPECT_EQ(moneyText(123.45), "123.45");
  EXPECT_EQ(moneyText(0), "0.00");
}

TEST(PanelRecordsTest, AmountsTypedAndSent) {
  // The whole text must be one finite number above zero, with outer spaces allowed. So "12.5x"
  // fails on its tail, and "1e400" because it exceeds the range of a double.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"abc", std::nullopt}, {"0", std::nullopt},      {"-5", std::nullopt},  {"", std::nullopt},
      {"  ", std::nullopt},  {"NaN", std::nullopt},    {"nan", std::nullopt}, {"inf", std::nullopt},
      {"Infinity", std::nullopt}, {"1e400", std::nullopt}, {"12.5x", std::nullopt},
      {" 12.5 ", 12.5},      {"20", 20.0},             {"+3", 3.0},           {".5", 0.5},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(readAmount(text), want) << text;
  // Whole amounts keep one decimal, as in "20.0", and others use no more digits than they need, so
  // 0.1 stays "0.1".
  const std::pair<double, const char*> sent[] = {{20, "20.0"}, {10, "10.0"}, {12.5, "12.5"}, {0.1, "0.1"}, {20.01, "20.01"}};
  for (auto [v, want] : sent) EXPECT_EQ(decimalText(v), want) << v;
}

}  // namespace
}  // namespace tarvix::panel
