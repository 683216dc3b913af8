/*
 * Turns the panel's loosely typed JSON into ticket and referral records, and formats dates,
 * amounts and links for display. Readers share one policy: absent or null fields take a default,
 * numbers of the wrong type are errors naming their key, and text fields accept any JSON value
 * through recordText(). An error in one item fails the whole list it belongs to. Dates become
 * epoch seconds in readCreatedAt(), which falls back to the caller's now.
 */
#include "panel/panel_records.hpp"

#include "foundation/datetime.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace tarvix::panel {

namespace bj = boost::json;

namespace {

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trimAscii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool absent(const bj::value* v) { return v == nullptr || v->is_null(); }

// A JSON number, or an error naming the key; absent or null gives none.
krav::Result<std::optional<double>> number(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (absent(v)) return std::optional<double>{};
  if (v->is_int64()) return std::optional<double>(static_cast<double>(v->get_int64()));
  if (v->is_uint64()) return std::optional<double>(static_cast<double>(v->get_uint64()));
  if (v->is_double()) return std::optional<double>(v->get_double());
  return krav::Error::New(fmt::format("\"{}\" is not a number", key));
}

std::int64_t truncateToInt(double d) {
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// A JSON number truncated to an integer; absent or null gives 0.
krav::Result<std::int64_t> integer(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  // Taken directly, because a trip through double would round integers above 2^53.
  if (v && v->is_int64()) return v->get_int64();
  auto n = number(o, key);
  if (!n) return n.error();
  return *n ? truncateToInt(**n) : 0;
}

// The fallback covers absent and null only; an empty string in the JSON is kept as it is.
std::string textOr(const bj::object& o, std::string_view key, std::string fallback) {
  const bj::value* v = o.if_contains(key);
  return absent(v) ? fallback : recordText(*v);
}

// Reads exactly n digits from at. The flag is only ever cleared here, so a caller can make several
// calls and test it once.
int digits(std::string_view s, std::size_t at, std::size_t n, bool* ok) {
  if (at + n > s.size()) {
    *ok = false;
    return 0;
  }
  int out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      *ok = false;
      return 0;
    }
    out = out * 10 + (s[i] - '0');
  }
  return out;
}

// localtime_r returns null when the year does not fit; the result is then a zeroed tm instead of a
// half-filled one.
std::tm localTm(std::int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm out{};
  if (!localtime_r(&t, &out)) out = std::tm{};
  return out;
}

}  // namespace

// to_chars gives the shortest text that reads back as the same value, independent of the locale.
std::string decimalText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "0.0";
  std::string out(buf, end);
  // A whole number comes out without a point, so 5.0 is first "5" and then "5.0"; "1e+30" already
  // has an exponent and stays.
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

// Null gives an empty text, and arrays and objects give their JSON form.
std::string recordText(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return {};
    case bj::kind::string: return std::string(v.get_string());
    case bj::kind::int64: return std::to_string(v.get_int64());
    case bj::kind::uint64: return std::to_string(v.get_uint64());
    case bj::kind::double_: return decimalText(v.get_double());
    case bj::kind::bool_: return v.get_bool() ? "true" : "false";
    default: return bj::serialize(v);
  }
}

// Accepts the number 1 in any JSON number form, 1.0 included; the string "1" and true do not
// count.
bool statusIsOne(const bj::object& answer) {
  const bj::value* s = answer.if_contains("status");
  if (!s) return false;
  if (s->is_int64()) return s->get_int64() == 1;
  if (s->is_uint64()) return s->get_uint64() == 1;
  if (s->is_double()) return s->get_double() == 1.0;
  return false;
}

std::optional<std::string> messageText(const bj::object& answer) {
  const bj::value* m = answer.if_contains("msg");
  if (absent(m)) return std::nullopt;
  return recordText(*m);
}

// Reads YYYY-MM-DD or YYYYMMDD, optionally followed by a time and a zone, into epoch seconds. With
// a zone the sum is done in UTC; without one the fields are local time.
// "2024-03-01T12:30:00+02:00" is day 19783, so 1709251200 + 45000 - 7200 = 1709289000.
std::optional<std::int64_t> parseIsoDateTime(std::string_view s) {
  s = trimAscii(s);
  bool ok = true;
  std::size_t i = 0;
  int year = 0, month = 0, day = 0;
  // The length test comes first, so that positions 4 and 7 exist when they are looked at.
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    year = digits(s, 0, 4, &ok);
    month = digits(s, 5, 2, &ok);
    day = digits(s, 8, 2, &ok);
    i = 10;
  } else {
    year = digits(s, 0, 4, &ok);
    month = digits(s, 4, 2, &ok);
    day = digits(s, 6, 2, &ok);
    i = 8;
  }
  if (!ok || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  bool zoned = false;
  std::int64_t offset = 0;
  if (i < s.size()) {
    if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return std::nullopt;
    ++i;
    hour = digits(s, i, 2, &ok);
    i += 2;
    if (!ok) return std::nullopt;
    // Reads an optional colon and two digits, so "12:30" and "1230" both work. False means the
    // field is not there, which ends the chain below and leaves the remaining fields at 0.
    auto field = [&](int* out) {
      if (i < s.size() && s[i] == ':') ++i;
      if (i + 2 <= s.size() && s[i] >= '0' && s[i] <= '9') {
        *out = digits(s, i, 2, &ok);
        i += 2;
        return true;
      }
      return false;
    };
    if (field(&minute) && field(&second) && i < s.size() && (s[i] == '.' || s[i] == ',')) {
      // The fraction needs at least one digit, but its value is dropped: the result has whole
      // seconds.
      ++i;
      const std::size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == start) return std::nullopt;
    }
    if (!ok) return std::nullopt;
    if (i < s.size()) {
      if (s[i] == 'Z' || s[i] == 'z') {
        zoned = true;
        ++i;
      } else if (s[i] == '+' || s[i] == '-') {
        const int sign = s[i] == '-' ? -1 : 1;
        ++i;
        const int oh = digits(s, i, 2, &ok);
        i += 2;
        int om = 0;
        if (i < s.size() && s[i] == ':') ++i;
        // Offset minutes may be left out: "+05" gives 18000 seconds and "+0530" gives 19800.
        if (i < s.size()) {
          om = digits(s, i, 2, &ok);
          i += 2;
        }
        if (!ok || oh > 23 || om > 59) return std::nullopt;
        zoned = true;
        offset = sign * (oh * 3600 + om * 60);
      }
    }
    // Leftover characters make the whole text invalid.
    if (i != s.size()) return std::nullopt;
    // Hour 24 passes and carries over: 24:00 on 1 March is 00:00 on 2 March.
    if (hour > 24 || minute > 59 || second > 59) return std::nullopt;
  }
  if (zoned) {
    const std::int64_t days = foundation::daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is subtracted because a zone ahead of UTC reaches a given clock time earlier.
    return days * 86400 + hour * 3600 + minute * 60 + second - offset;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out itself whether daylight saving time applies on that
  // date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // Minus one is mktime's failure value but also the second before the epoch; the date test lets
  // that second through where the local day is still 31 December 1969.
  if (t == static_cast<std::time_t>(-1) && !(year == 1969 && month == 12 && day == 31)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// An int64 is taken as epoch seconds without a range check. Other values go through the ISO
// parser, so the string "1709289000" is no timestamp here: it reads as month 28, fails and gives
// now.
std::int64_t readCreatedAt(const bj::value* v, std::int64_t now) {
  if (v == nullptr) return now;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return now;  // beyond any date
  if (v->is_null()) return now;
  return parseIsoDateTime(recordText(*v)).value_or(now);
}

// ---- Tickets ----

krav::Result<TicketMessage> ticketMessageFromJson(const bj::value& v, std::int64_t now) {
  if (!v.is_object()) return krav::Error::New("a ticket message is not an object");
  const auto& o = v.get_object();
  // The two ids are checked for type but not kept; a text in either rejects the message.
  for (const char* key : {"id", "user_id"})
    if (auto n = number(o, key); !n) return n.error();
  TicketMessage m;
  if (const bj::value* me = o.if_contains("is_me"); !absent(me)) {
    if (!me->is_bool()) return krav::Error::New("\"is_me\" is not a boolean");
    m.isMine = me->get_bool();
  }
  m.text = textOr(o, "message", "");
  m.createdAt = readCreatedAt(o.if_contains("created_at"), now);
  return m;
}

krav::Result<TicketSummary> ticketFromJson(const bj::value& v, std::int64_t now) {
  if (!v.is_object()) return krav::Error::New("a ticket is not an object");
  const auto& o = v.get_object();
  TicketSummary t;
  auto id = integer(o, "id");
  if (!id) return id.error();
  auto status = integer(o, "status");
  if (!status) return status.error();
  auto reply = integer(o, "reply_status");
  if (!reply) return reply.error();
  // Checked like the other numbers, though the summary does not store it.
  if (auto level = number(o, "level"); !level) return level.error();
  t.id = *id;
  t.status = *status;
  t.replyStatus = *reply;
  t.subject = textOr(o, "subject", "");
  t.createdAt = readCreatedAt(o.if_contains("created_at"), now);
  if (const bj::value* list = o.if_contains("message"); list && list->is_array()) {
    const auto& items = list->get_array();
    // "A list of objects": a list holding anything else is not a message list.
    const bool allObjects = std::all_of(items.begin(), items.end(), [](const bj::value& e) { return e.is_object(); });
    // A mixed list leaves messages empty without an error, but in a list of objects one bad
    // message fails the ticket.
    if (allObjects) {
      t.messages.reserve(items.size());
      for (const auto& e : items) {
        auto m = ticketMessageFromJson(e, now);
        if (!m) return m.error();
        t.messages.push_back(std::move(*m));
      }
    }
  }
  return t;
}

krav::Result<std::vector<TicketSummary>> ticketsFromJson(const bj::array& list, std::int64_t now) {
  std::vector<TicketSummary> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    auto t = ticketFromJson(e, now);
    if (!t) return t.error();
    out.push_back(std::move(*t));
  }
  return out;
}

std::string formatTicketDate(std::int64_t secs) {
  const std::tm tm = localTm(secs);
  return fmt::format("{:04}/{:02}/{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string formatMessageTime(std::int64_t secs) {
  const std::tm tm = localTm(secs);
  return fmt::format("{:02}-{:02} {:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// ---- Referral ----

krav::Result<InviteData> inviteDataFromJson(const bj::object& o) {
  InviteData d;
  if (const bj::value* codes = o.if_contains("codes"); codes && codes->is_array()) {
    for (const auto& item : codes->get_array()) {
      std::string code;
      if (item.is_object()) {
        const bj::value* c = item.get_object().if_contains("code");
        code = absent(c) ? std::string() : recordText(*c);
      } else {
        code = recordText(item);
      }
      if (!code.empty()) d.codes.push_back(std::move(code));
    }
  }
  const std::string code = textOr(o, "code", "");
  if (!code.empty() && std::find(d.codes.begin(), d.codes.end(), code) == d.codes.end())
    d.codes.insert(d.codes.begin(), code);
  auto users = integer(o, "invite_users");
  if (!users) return users.error();
  d.invitedUsers = *users;
  struct Money {
    const char* key;
    double* out;
    double scale;
  };
  // Amounts are divided by 100, so 1250 becomes 12.5; the rate is taken as sent.
  const Money money[] = {{"invite_commission_rate", &d.commissionRate, 1},
                         {"invite_uncheck_commission_balance", &d.pendingCommission, 100},
                         {"invite_get_amount", &d.totalCommission, 100},
                         {"invite_commission_balance", &d.availableCommission, 100}};
  for (const auto& m : money) {
    auto n = number(o, m.key);
    if (!n) return n.error();
    *m.out = n->value_or(0) / m.scale;
  }
  return d;
}

// A missing trade number shows as "-". Amounts are scaled as in the invite data: 1999 becomes
// 19.99.
krav::Result<CommissionLog> commissionLogFromJson(const bj::value& v, std::int64_t now) {
  if (!v.is_object()) return krav::Error::New("a commission record is not an object");
  const auto& o = v.get_object();
  CommissionLog c;
  c.tradeNo = textOr(o, "trade_no", "-");
  auto order = number(o, "order_amount");
  if (!order) return order.error();
  auto got = number(o, "get_amount");
  if (!got) return got.error();
  c.orderAmount = order->value_or(0) / 100;
  c.commissionAmount = got->value_or(0) / 100;
  c.createdAt = readCreatedAt(o.if_contains("created_at"), now);
  return c;
}

krav::Result<std::vector<CommissionLog>> commissionLogsFromJson(const bj::array& list, std::int64_t now) {
  std::vector<CommissionLog> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    auto c = commissionLogFromJson(e, now);
    if (!c) return c.error();
    out.push_back(std::move(*c));
  }
  return out;
}

// None means the setting is absent, empty or of another type; an empty list means it was there but
// named nothing, as with ",". Array items are kept untrimmed, while " a, ,b" as a string gives a
// and b.
std::optional<std::vector<std::string>> withdrawMethodsOf(const bj::object& config) {
  const bj::value* m = config.if_contains("withdraw_methods");
  if (m == nullptr) return std::nullopt;
  if (m->is_array()) {
    std::vector<std::string> out;
    for (const auto& item : m->get_array()) out.push_back(recordText(item));
    return out;
  }
  if (m->is_string() && !m->get_string().empty()) {
    std::vector<std::string> out;
    std::string_view rest = m->get_string();
    for (;;) {
      const auto cut = rest.find(',');
      const auto part = trimAscii(rest.substr(0, cut));
      if (!part.empty()) out.emplace_back(part);
      // Has to come before the prefix is removed: npos + 1 wraps to 0 and the loop would not end.
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    return out;
  }
  return std::nullopt;
}

// At least one page, even for a zero or negative total. With a page size of 10, a total of 21
// would give 2 + 1 = 3 pages.
int commissionPages(std::int64_t total) {
  if (total <= 0) return 1;
  // Rounded up without adding first: total + size - 1 overflows near the
  // top of the range (a panel may send any count).
  const std::int64_t pages = total / kCommissionPageSize + (total % kCommissionPageSize != 0);
  // Clamped while still 64 bits wide, so the cast to int cannot lose anything.
  return static_cast<int>(std::clamp<std::int64_t>(pages, 1, 9999));
}

// Takes off one slash only, since inviteLink() adds its own after the URL; "a//" becomes "a/".
std::string trimInviteUrl(std::string_view url) {
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string inviteLink(std::string_view inviteUrl, std::string_view code) {
  if (code.empty()) return {};
  return fmt::format("{}/#/register?code={}", inviteUrl, code);
}

std::optional<double> readAmount(std::string_view text) {
  text = trimAscii(text);
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must use up the whole text: "12abc" and "1,5" give none, while "1e3" is read as
  // 1000.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // NaN and infinities read as numbers but are no amount.
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

// Two decimals for display; a value that is not finite shows as zero rather than as "nan" or
// "inf".
std::string moneyText(double v) {
  if (!std::isfinite(v)) return "0.00";
  return fmt::format("{:.2f}", v);
}

}  // namespace tarvix::panel
