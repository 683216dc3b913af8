/*
 * Converts time points to and from RFC 3339 text and moves Bool and Int64 cells to and from JSON.
 * Text decoding parses first and then hands the parsed value to UnmarshalJSONValue, so both entry
 * points accept the same kinds and give the same errors for them. A cell is written only in the
 * branches that accept the value, which is why a failure leaves it as it was. The time functions
 * touch no cell; the templates in the header call them for cells that hold a time point.
 */
#include "common/atomic/atomic_json.hpp"

#include "common/strings.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace krav::atomic {

namespace {

using std::chrono::system_clock;


}  // namespace

std::string FormatTime(system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounds down, not towards zero, so the time of day stays non-negative before 1970: one
  // nanosecond before the epoch gives day -1 and a rest of 23:59:59.999999999.
  const auto day = floor<days>(ns);
  const year_month_day ymd{sys_days(day)};
  auto rest = ns - duration_cast<nanoseconds>(day);
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                h.count(), m.count(), s.count());
  if (auto frac = rest.count(); frac > 0) {
    // Nine padded digits keep the leading zeros before the trailing ones go: 50000000 ns becomes
    // 050000000 and then .05.
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

Result<system_clock::time_point> ParseTime(std::string_view text) {
  using namespace std::chrono;
  const auto bad = [&] { return errorf("parsing time \"{}\": not an RFC 3339 time", text); };
  int y, mo, d, h, mi, s;
  // A valid text has at least 20 characters, 19 up to the seconds and one for the zone, so
  // text[19] can be read below without another check.
  if (text.size() < 20 || !ReadDigits(text, 0, 4, y) || text[4] != '-' || !ReadDigits(text, 5, 2, mo) ||
      text[7] != '-' || !ReadDigits(text, 8, 2, d) || text[10] != 'T' || !ReadDigits(text, 11, 2, h) ||
      text[13] != ':' || !ReadDigits(text, 14, 2, mi) || text[16] != ':' || !ReadDigits(text, 17, 2, s))
    return bad();
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (text[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are still consumed but dropped, so a finer fraction is truncated,
      // not rounded; a shorter one such as .5 is padded below to 500000000.
      if (n < 9) frac_ns = frac_ns * 10 + (text[pos] - '0');
      ++n, ++pos;
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) frac_ns *= 10;
  }
  int offset_min = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!ReadDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !ReadDigits(text, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    // Minutes ahead of UTC, subtracted further down: 12:00:00+02:00 gives 120 and so 10:00:00 UTC.
    offset_min = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses days the month lacks, such as 30 February; a leap second written as 60 is refused
  // too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return errorf("parsing time \"{}\": out of range", text);
  // Whole seconds first: the clock's nanosecond count spans only years 1678-2262.
  const int64_t secs = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                       h * 3600 + mi * 60 + s - int64_t{offset_min} * 60;
  // 9223372035, one below the whole seconds that fit, so multiplying by 1000000000 and adding up
  // to 999999999 ns cannot overflow.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return errorf("parsing time \"{}\": out of range", text);
  const auto since = nanoseconds(secs * 1000000000 + frac_ns);
  return system_clock::time_point(duration_cast<system_clock::duration>(since));
}

namespace detail {
const char* JsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}
}  // namespace detail

std::string MarshalJSON(const Bool& cell) { return cell.Load() ? "true" : "false"; }
std::string MarshalJSON(const Int64& cell) { return cell.String(); }

Status UnmarshalJSONValue(Bool& cell, const boost::json::value& v) {
  if (v.is_null()) {
    cell.Store(false);
    return {};
  }
  if (!v.is_bool()) return errorf("json: cannot unmarshal {} into value of type bool", detail::JsonKindName(v));
  cell.Store(v.get_bool());
  return {};
}

Status UnmarshalJSONValue(Int64& cell, const boost::json::value& v) {
  if (v.is_null()) {
    cell.Store(0);
    return {};
  }
  if (v.is_int64()) {
    cell.Store(v.get_int64());
    return {};
  }
  // A number written 1.0 or 1e3 parses as a double and is refused although its value is whole.
  if (v.is_uint64() || v.is_double())  // beyond the range, or not whole
    return errorf("json: cannot unmarshal number {} into value of type int64", json::Write(v));
  return errorf("json: cannot unmarshal {} into value of type int64", detail::JsonKindName(v));
}

Status UnmarshalJSON(Bool& cell, std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  return UnmarshalJSONValue(cell, *v);
}

Status UnmarshalJSON(Int64& cell, std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  return UnmarshalJSONValue(cell, *v);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Bool& cell) {
  out = cell.Load();
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Int64& cell) {
  out = cell.Load();
}

}  // namespace krav::atomic
