/*
 * Turns what the panel answers in JSON and HTML into the figures, labels and lines that the store
 * shows. The strict readers at the top decide what counts as a number, an integer status or a
 * text, and the price, fee, coupon and order functions further down build on them, so a change
 * there reaches them all. Descriptions take a path of their own, split into lines with tags and
 * entities resolved. One constant table ties billing periods to their keys and labels. Apart from
 * such constants nothing is shared or remembered between calls, so they may come in any order.
 */
#include "panel/store_text.hpp"

#include "panel/panel_type.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tarvix::panel {

namespace json = boost::json;

namespace store_text_detail {

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's bytes, valid only as long as those are.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isBlank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Works on ASCII letters alone and ignores the locale, so the bytes of a UTF-8 character pass
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII case-insensitive: does s at i start with the lower-case word?
bool startsWithAt(std::string_view s, std::size_t i, std::string_view word) {
  // The first test comes before the subtraction because the sizes are unsigned: with i past the
  // end, s.size() - i would wrap to a huge number.
  if (i > s.size() || s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (lower(s[i + k]) != word[k]) return false;
  return true;
}

// The position returned counts from the start of s, not from "from". A start too close to the end
// for the word gives npos.
std::size_t findFold(std::string_view s, std::string_view word, std::size_t from) {
  for (std::size_t i = from; i + word.size() <= s.size(); ++i)
    if (startsWithAt(s, i, word)) return i;
  return std::string_view::npos;
}

// A decimal number and nothing else (no blanks, no "0x", no "inf").
std::optional<double> strictDecimal(std::string_view t) {
  if (t.empty()) return std::nullopt;
  // std::from_chars would itself accept "inf" and "nan"; this filter refuses them by their
  // letters, and blanks with them.
  for (char c : t)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  // std::from_chars takes a leading minus but no plus, so "+5" has to lose its sign to read as 5.
  if (t.front() == '+') t.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // The whole text must be used up: "1.2.3" stops after "1.2" and is refused. A number too large
  // for a double, such as "1e999", fails through ec.
  if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Accepts a number or a text holding one; true, null, lists and maps give nothing. The range is
// left to the callers, which use different limits.
std::optional<double> strictNumber(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  if (v.is_double()) return std::isfinite(v.as_double()) ? std::optional<double>(v.as_double()) : std::nullopt;
  if (v.is_string()) return strictDecimal(std::string_view(v.as_string()));
  return std::nullopt;
}

bool inRange(double v, double limit) { return std::isfinite(v) && std::fabs(v) <= limit; }

// Stricter than strictNumber: a JSON double gives nothing, even 1.0. A text may have blanks around
// it, so " 1 " gives 1, but "1.0" is refused because parsing stops at the point.
std::optional<std::int64_t> integerStatus(const json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) return v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)
                                ? std::optional<std::int64_t>(static_cast<std::int64_t>(v.as_uint64()))
                                : std::nullopt;
  if (v.is_string()) {
    std::string_view t = trimBlanks(std::string_view(v.as_string()));
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (!t.empty() && ec == std::errc() && p == t.data() + t.size()) return n;
  }
  return std::nullopt;
}

// ---- The plan description ----

// Tags (a "<" up to the next ">") dropped; a "<" without one stays.
std::string stripTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '<') {
      auto end = s.find('>', i + 1);
      if (end != std::string_view::npos) {
        i = end + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Goes through s once and never searches the inserted text again, so a replacement cannot trigger
// another one. "from" must not be empty, since the position would then never advance and the loop
// would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  for (;;) {
    auto at = s.find(from, i);
    if (at == std::string::npos) break;
    out.append(s, i, at - i);
    out += to;
    i = at + from.size();
  }
  out.append(s, i, std::string::npos);
  s = std::move(out);
}

// Width of a white-space character at i (ASCII blanks, U+00A0, U+3000), 0
// for any other.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (isBlank(c)) return 1;
  // Both bytes are compared because 0xC2 and 0xE3 also begin many characters that are not blanks.
  // The size tests keep a character cut off at the end from being read past it.
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) return 2;
  if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80)
    return 3;
  return 0;
}

std::string cleanFragment(std::string_view fragment) {
  // Tags go before entities are decoded. That way "&lt;b&gt;" stays as the visible text "<b>"; the
  // other way round it would be dropped as a tag.
  std::string s = stripTags(fragment);
  // One after the other, in this order.
  replaceAll(s, "&nbsp;", " ");
  // Coming before the next three, this lets "&amp;lt;" become "&lt;" and then "<".
  replaceAll(s, "&amp;", "&");
  replaceAll(s, "&lt;", "<");
  replaceAll(s, "&gt;", ">");
  replaceAll(s, "&quot;", "\"");
  std::string out;
  out.reserve(s.size());
  // A run of white space is only noted here and written as one blank once another character
  // follows. Leading and trailing blanks vanish this way, and a fragment of tags and blanks alone
  // comes out empty, which planContentLines relies on to skip it.
  bool pendingBlank = false;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t w = spaceAt(s, i)) {
      pendingBlank = true;
      i += w;
      continue;
    }
    if (pendingBlank && !out.empty()) out += ' ';
    pendingBlank = false;
    out += s[i++];
  }
  return out;
}

// On a match, length receives the bytes to skip, "</h2>" giving 2 + 2 + 1 = 5. Without a match it
// is left untouched.
bool isClosingBlock(std::string_view s, std::size_t i, std::size_t* length) {
  // "</p>", "</div>", "</li>", "</h1>" ... "</h6>", any case.
  if (!startsWithAt(s, i, "</")) return false;
  std::size_t j = i + 2;
  std::size_t name = 0;
  if (startsWithAt(s, j, "div")) name = 3;
  else if (startsWithAt(s, j, "li")) name = 2;
  else if (startsWithAt(s, j, "p")) name = 1;
  else if (startsWithAt(s, j, "h") && j + 1 < s.size() && s[j + 1] >= '1' && s[j + 1] <= '6') name = 2;
  // The ">" must follow the name directly; this keeps "</pre>" from passing as "</p>".
  if (name == 0 || j + name >= s.size() || s[j + name] != '>') return false;
  *length = 2 + name + 1;
  return true;
}

bool isBreak(std::string_view s, std::size_t i, std::size_t* length) {
  // "<br", blanks, an optional "/", ">".
  if (!startsWithAt(s, i, "<br")) return false;
  std::size_t j = i + 3;
  while (j < s.size() && isBlank(static_cast<unsigned char>(s[j]))) ++j;
  // For "<br />" the blank and the slash bring j to i + 5, where the ">" stands, so the length is
  // 6.
  if (j < s.size() && s[j] == '/') ++j;
  if (j >= s.size() || s[j] != '>') return false;
  *length = j + 1 - i;
  return true;
}

}  // namespace store_text_detail
using namespace store_text_detail;

std::optional<double> panelNumber(const json::value& v) {
  auto n = strictNumber(v);
  if (!n || !inRange(*n, kAmountLimit)) return std::nullopt;
  return n;
}

// A missing or null member gives nothing and is no error, while one that is present but unreadable
// or out of range also sets invalid. The flag is never cleared here, so one flag can collect the
// result of several calls.
std::optional<double> memberNumber(const json::object& o, std::string_view key, bool* invalid) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  auto n = panelNumber(*v);
  if (!n && invalid) *invalid = true;
  return n;
}

// Numbers and booleans are given as their JSON text, so an id sent as 12 reads as "12". Null,
// lists and maps give nothing.
std::optional<std::string> memberText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_number() || v->is_bool()) return json::serialize(*v);
  return std::nullopt;
}

// A missing or unreadable status is 0 and cannot be told from a real 0.
std::int64_t envelopeStatus(const json::object& answer) {
  const json::value* s = answer.if_contains("status");
  if (!s) return 0;
  return integerStatus(*s).value_or(0);
}

// Brings two answer shapes into one. An envelope is decoded with the key and keeps its integer
// status as it is, so -1 gets through; a plain answer is reduced to 1 for success and 0 for all
// else.
OrderAnswer normalizeOrderResponse(const json::object& answer, const std::optional<PanelKey>& key) {
  OrderAnswer out;
  const json::value* status = answer.if_contains("status");
  // The envelope may carry its status as a text holding an integer; a
  // plain answer's text status is a word ("success").
  const bool textStatus = status && status->is_string() && !integerStatus(*status);
  if (!textStatus && !answer.contains("message")) {
    const json::value* d = answer.if_contains("data");
    const bool sealed = d && d->is_string() && !d->as_string().empty() && d->as_string() != "null";
    // An envelope without a key counts as unreadable even if its data is not sealed. A sealed
    // payload is tried first, so one that does not decrypt is reported as parseFailed before
    // decodeEnvelope is asked.
    if (!key || (sealed && !decryptPayload(d->as_string(), *key))) {
      out.parseFailed = true;
      return out;
    }
    auto decoded = decodeEnvelope(answer, key);
    if (!decoded) {
      out.parseFailed = true;
      return out;
    }
    out.status = envelopeStatus(*decoded);
    out.msg = memberText(*decoded, "msg").value_or("");
    if (const json::value* data = decoded->if_contains("data")) out.data = *data;
    return out;
  }
  if (status) {
    // Only the exact lower-case word "success" counts among texts. Doubles have a branch of their
    // own because integerStatus refuses them, so 1.0 still means success.
    if (status->is_string()) out.status = status->as_string() == "success" ? 1 : 0;
    else if (status->is_bool()) out.status = status->as_bool() ? 1 : 0;
    else if (auto n = integerStatus(*status)) out.status = *n == 1 ? 1 : 0;
    else if (status->is_double()) out.status = status->as_double() == 1.0 ? 1 : 0;
  }
  // A "message" that is null, a list or a map falls through to "msg".
  if (auto m = memberText(answer, "message")) out.msg = *m;
  else if (auto m2 = memberText(answer, "msg")) out.msg = *m2;
  if (const json::value* data = answer.if_contains("data")) out.data = *data;
  return out;
}

// List items win: as soon as one holds text, everything outside them is left out, so
// "<p>Hi</p><li>10 GB</li>" gives just "10 GB". Otherwise the text is split at line breaks and
// closing block tags.
std::vector<std::string> planContentLines(std::string_view html) {
  std::vector<std::string> lines;
  // List items first: "<li" up to the next ">", then up to the first
  // "</li>" after it.
  for (std::size_t i = 0;;) {
    const std::size_t open = findFold(html, "<li", i);
    if (open == std::string_view::npos) break;
    const std::size_t tagEnd = html.find('>', open + 3);
    if (tagEnd == std::string_view::npos) break;
    const std::size_t close = findFold(html, "</li>", tagEnd + 1);
    if (close == std::string_view::npos) {
      // Stepping past this "<li" is what lets the loop end; with i unchanged the same item would
      // be found forever.
      i = open + 1;
      continue;
    }
    std::string line = cleanFragment(html.substr(tagEnd + 1, close - tagEnd - 1));
    if (!line.empty()) lines.push_back(std::move(line));
    i = close + 5;
  }
  if (!lines.empty()) return lines;

  // Breaks and closing blocks must become newlines before cleanFragment runs, since it drops tags
  // and folds newlines into blanks. "A<br>B</p>C" becomes "A\nB\nC" and gives three lines.
  // Newlines already in the source split the text too.
  std::string broken;
  broken.reserve(html.size());
  for (std::size_t i = 0; i < html.size();) {
    std::size_t n = 0;
    if (isBreak(html, i, &n)) {
      broken += '\n';
      i += n;
    } else {
      broken += html[i++];
    }
  }
  std::string text;
  text.reserve(broken.size());
  for (std::size_t i = 0; i < broken.size();) {
    std::size_t n = 0;
    if (isClosingBlock(broken, i, &n)) {
      text += '\n';
      i += n;
    } else {
      text += broken[i++];
    }
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    std::string line = cleanFragment(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos
                                                                                                   : end - start));
    if (!line.empty()) lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Takes off one leading "-" or bullet and the blanks after it: "- 10 GB" becomes "10 GB". A line
// without a marker is returned unchanged.
std::string planCardLine(std::string_view line) {
  static constexpr std::string_view kBullet = "\xE2\x80\xA2";  // •
  if (!line.empty() && line.front() == '-') line.remove_prefix(1);
  else if (line.starts_with(kBullet)) line.remove_prefix(kBullet.size());
  else return std::string(line);
  while (!line.empty() && isBlank(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  return std::string(line);
}

namespace store_text_detail {

struct PeriodRow {
  std::string_view periodKey, priceKey, labelKey;
};
// The row order is the order in which periodOptions offers the periods. Each row joins the two
// keys one period can have, depending on the plan's layout, to one label.
constexpr std::array<PeriodRow, 8> kPeriods = {{
    {"monthly", "month_price", "panelPeriodMonthly"},
    {"quarterly", "quarter_price", "panelPeriodQuarterly"},
    {"half_yearly", "half_year_price", "panelPeriodHalfYearly"},
    {"yearly", "year_price", "panelPeriodYearly"},
    {"two_yearly", "two_year_price", "panelPeriodTwoYearly"},
    {"three_yearly", "three_year_price", "panelPeriodThreeYearly"},
    {"onetime", "onetime_price", "panelPeriodOnetime"},
    {"reset_traffic", "reset_price", "panelPeriodReset"},
}};

}  // namespace store_text_detail
using namespace store_text_detail;

// A panel type in the configuration decides alone, whatever keys the plan has; the plan is looked
// at only when no type is known.
bool usesPeriodKeyLayout(const std::optional<PanelAppConfig>& config, const json::object& plan) {
  if (config && config->panelType) {
    std::string t = *config->panelType;
    std::transform(t.begin(), t.end(), t.begin(), lower);
    return t == "xboard";
  }
  return plan.contains("monthly") || plan.contains("yearly") || plan.contains("quarterly");
}

std::vector<PeriodOption> periodOptions(const json::object& plan, bool periodKeyLayout) {
  std::vector<PeriodOption> out;
  for (const PeriodRow& row : kPeriods) {
    const std::string_view key = periodKeyLayout ? row.periodKey : row.priceKey;
    const json::value* v = plan.if_contains(key);
    // A null price means the period is not offered, unlike a price of 0.
    if (!v || v->is_null()) continue;
    // A price that does not read is 0; one out of range is no offer.
    double price = strictNumber(*v).value_or(0);
    // Only the price-key layout counts in hundredths: a "month_price" of 1999 becomes 19.99, while
    // a "monthly" of 19.99 stays. The limit below is divided by 100 to match.
    if (!periodKeyLayout) price /= 100;
    if (!inRange(price, kAmountLimit / 100)) continue;
    const bool seen = std::any_of(out.begin(), out.end(), [&](const PeriodOption& o) { return o.labelKey == row.labelKey; });
    if (seen) continue;
    out.push_back(PeriodOption{std::string(key), std::string(row.labelKey), price});
  }
  return out;
}

// Accepts either key of a period, so it works without knowing the layout. An unknown period gives
// an empty view; the others point at literals and stay valid.
std::string_view periodLabelKey(std::string_view period) {
  for (const PeriodRow& row : kPeriods) {
    if (period == row.periodKey || period == row.priceKey)
      return row.labelKey == "panelPeriodReset" ? std::string_view("panelPeriodResetShort") : row.labelKey;
  }
  return {};
}

bool isResetPeriod(std::string_view key) { return key == "reset_traffic" || key == "reset_price"; }

// Data that is no list gives no methods, and entries that are no maps are skipped, so a row here
// can differ from the index in the data. A method without an id or name stays, with an empty text.
std::vector<PaymentMethod> paymentMethodsFrom(const json::value& data) {
  std::vector<PaymentMethod> out;
  if (!data.is_array()) return out;
  for (const json::value& e : data.as_array()) {
    if (!e.is_object()) continue;
    const json::object& o = e.as_object();
    PaymentMethod m;
    m.id = memberText(o, "id").value_or("");
    m.name = memberText(o, "name").value_or("");
    // A fee that is missing, unreadable or over its limit counts as 0 and does not remove the
    // method. The fixed fee stays in hundredths; feeText and orderAmounts divide it.
    auto fee = [&](std::string_view key, double limit) {
      const json::value* v = o.if_contains(key);
      auto n = v ? strictNumber(*v) : std::nullopt;
      return n && inRange(*n, limit) ? *n : 0.0;
    };
    m.fixedFee = fee("handling_fee_fixed", kAmountLimit);
    m.percentFee = fee("handling_fee_percent", kPercentLimit);
    out.push_back(std::move(m));
  }
  return out;
}

std::string shortestReal(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s = ec == std::errc() ? std::string(buf, p) : std::string("0");
  // Whole numbers get a decimal, so 3 shows as "3.0" while 2.5 stays "2.5". The "n" in the set
  // keeps "inf" and "nan" as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string money(double v) {
  if (std::fabs(v) < 0.005) v = 0;  // no "-0.00"
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// A fixed fee of 150 with 2.5 percent and the symbol "¥" reads "¥1.50 + 2.5%" after the prefix.
// With neither fee above 0 there is no text at all.
std::optional<std::string> feeText(const PaymentMethod& m, std::string_view symbol) {
  static constexpr std::string_view kPrefix = "\xE6\x89\x8B\xE7\xBB\xAD\xE8\xB4\xB9: ";  // 手续费:
  const std::string fixed = std::string(symbol) + money(m.fixedFee / 100);
  if (m.fixedFee > 0 && m.percentFee > 0) return std::string(kPrefix) + fixed + " + " + shortestReal(m.percentFee) + "%";
  if (m.fixedFee > 0) return std::string(kPrefix) + fixed;
  if (m.percentFee > 0) return std::string(kPrefix) + shortestReal(m.percentFee) + "%";
  return std::nullopt;
}

// The price is in whole currency units, as periodOptions gives it, and so is the result. Type 1 is
// an amount in hundredths, 500 giving 5; type 2 is a percentage, 20 on a price of 30 giving 6.
// Another type gives nothing, but a known type without a readable value gives a discount of 0.
std::optional<double> couponDiscount(const json::value& data, std::optional<double> price) {
  if (!data.is_object() || !price) return std::nullopt;
  const json::object& o = data.as_object();
  const json::value* t = o.if_contains("type");
  const auto type = t ? integerStatus(*t) : std::nullopt;
  const double value = memberNumber(o, "value").value_or(0);
  std::optional<double> d;
  if (type == 1) d = value / 100;
  else if (type == 2) d = *price * value / 100;
  if (d && !inRange(*d, kAmountLimit / 100)) return std::nullopt;
  return d;
}

krav::Result<OrderAmounts> orderAmounts(const json::object& detail, const PaymentMethod& method) {
  bool invalid = false;
  const double total = memberNumber(detail, "total_amount", &invalid).value_or(0);
  const double discount = memberNumber(detail, "discount_amount", &invalid).value_or(0);
  const double surplus = memberNumber(detail, "surplus_amount", &invalid).value_or(0);
  const double balance = memberNumber(detail, "balance_amount", &invalid).value_or(0);
  // One unreadable amount refuses the whole order, so no sum is built on a figure silently taken
  // as 0. Missing amounts do count as 0.
  if (invalid) return krav::Error::New("order amounts are not numbers");
  OrderAmounts a;
  a.total = total / 100;
  a.discount = discount / 100;
  a.deduction = (surplus + balance) / 100;
  a.deducted = surplus > 0 || balance > 0;
  // The percentage applies to the total after discount and deductions. With total 1000, discount
  // 200, surplus 300 and a method of 2 percent plus 50, the total is 10, the fee 0.2 + 0.5 = 0.7,
  // the payable sum 10.7 and the original price 10 + 2 + 3 = 15.
  a.fee = method.percentFee / 100 * a.total + method.fixedFee / 100;
  a.payable = a.total + a.fee;
  a.original = a.total + a.discount + a.deduction;
  return a;
}

OrderStatus orderStatusOf(const json::value* status) {
  // Only JSON integers count here; a text "1", which integerStatus alone would accept, is unknown.
  if (!status || !(status->is_int64() || status->is_uint64())) return OrderStatus::unknown;
  const auto n = integerStatus(*status);
  switch (n.value_or(-1)) {
    case 0: return OrderStatus::pending;
    case 1: return OrderStatus::processing;
    case 2: return OrderStatus::cancelled;
    case 3: return OrderStatus::completed;
    case 4: return OrderStatus::discounted;
    default: return OrderStatus::unknown;
  }
}

// Sspanel order amounts are already in whole units, the others in hundredths. The result is meant
// for ordersFrom.
double orderAmountDivisor(const std::optional<PanelAppConfig>& config) { return isSspanel(config) ? 1 : 100; }

// Only an unreadable total_amount fails the order; other members that are missing or of the wrong
// kind leave their fields at the defaults.
krav::Result<OrderSummary> orderSummaryFrom(const json::object& o, double divisor) {
  OrderSummary s;
  if (auto t = memberText(o, "trade_no")) s.tradeNo = *t;
  if (const json::value* plan = o.if_contains("plan"); plan && plan->is_object())
    if (auto n = memberText(plan->as_object(), "name")) s.planName = *n;
  if (auto p = memberText(o, "period")) s.period = *p;
  bool invalid = false;
  const double total = memberNumber(o, "total_amount", &invalid).value_or(0);
  if (invalid) return krav::Error::New("total_amount is not a number");
  s.amount = total / divisor;
  s.status = orderStatusOf(o.if_contains("status"));
  // An integer time is kept as seconds and a text as it came, each in its own field.
  if (const json::value* c = o.if_contains("created_at")) {
    if (c->is_int64()) s.createdSeconds = c->as_int64();
    else if (c->is_uint64() && c->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      s.createdSeconds = static_cast<std::int64_t>(c->as_uint64());
    else if (c->is_string()) s.createdText = std::string(c->as_string());
  }
  return s;
}

// The outer optional is empty when the data is no list at all; the inner result fails when any
// single order does. An empty list is a success without orders.
std::optional<krav::Result<std::vector<OrderSummary>>> ordersFrom(const json::value& data, double divisor) {
  if (!data.is_array()) return std::nullopt;
  std::vector<OrderSummary> out;
  out.reserve(data.as_array().size());
  for (const json::value& e : data.as_array()) {
    if (!e.is_object()) return krav::Result<std::vector<OrderSummary>>(krav::Error::New("an order is not a map"));
    auto s = orderSummaryFrom(e.as_object(), divisor);
    if (!s) return krav::Result<std::vector<OrderSummary>>(s.error());
    out.push_back(std::move(*s));
  }
  return krav::Result<std::vector<OrderSummary>>(std::move(out));
}

int orderPageCount(std::size_t matching) {
  // Rounds up, so one order more than a full page opens another. No match still counts as one
  // page, and the upper bound keeps the cast to int in range.
  const std::size_t pages = (matching + kOrdersPerPage - 1) / kOrdersPerPage;
  return static_cast<int>(std::clamp<std::size_t>(pages, 1, 9999));
}

}  // namespace tarvix::panel
