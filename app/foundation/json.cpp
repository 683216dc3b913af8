/*
 * Holds JSON values behind a shared, constant pointer with equality and hashing by content, and
 * converts single JSON values to and from the app's types. Equality and hash must be changed
 * together: values that compare equal have to give the same hash. The readers return a status and
 * fill an output argument; the strict ones report a wrong kind or value through shared error
 * builders, while the lenient ones turn unexpected input into a default. Number and text
 * conversions are shared, so the readers agree on how a value is understood.
 */
#include "foundation/json.hpp"

#include "common/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace tarvix::foundation {

namespace {

// One lasting null, so a reference can be returned when there is no stored value.
const boost::json::value& nullValue() {
  static const boost::json::value v;
  return v;
}

bool isNumber(const boost::json::value& v) { return v.is_number(); }

// Numbers compare by value whatever their JSON kind (1 equals 1.0).
bool numbersEqual(const boost::json::value& a, const boost::json::value& b) {
  // With a double on either side both are compared as doubles, so integers beyond 2^53 may be
  // rounded first. NaN equals NaN here, which keeps a value equal to itself.
  if (a.is_double() || b.is_double()) {
    double x = a.to_number<double>(), y = b.to_number<double>();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  // One signed, one unsigned: equal only when both are non-negative.
  std::int64_t s = a.is_int64() ? a.get_int64() : b.get_int64();
  std::uint64_t u = a.is_uint64() ? a.get_uint64() : b.get_uint64();
  // The sign is tested before the cast, because -1 would otherwise turn into the largest unsigned
  // value.
  return s >= 0 && static_cast<std::uint64_t>(s) == u;
}

bool deepJsonEqual(const boost::json::value& a, const boost::json::value& b) {
  // Must come before the kind test, which would tell 1 from 1.0.
  if (isNumber(a) && isNumber(b)) return numbersEqual(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!deepJsonEqual(x[i], y[i])) return false;
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // Keys within an object are unique, so equal sizes and a match for each key of x are enough,
      // whatever the member order.
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        const auto* other = y.if_contains(kv.key());
        if (!other || !deepJsonEqual(kv.value(), *other)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

// Follows the rules of deepJsonEqual: what that treats as equal must hash alike here.
std::size_t deepJsonHash(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return 0x6e756c6c;
    case boost::json::kind::bool_: return v.get_bool() ? 1231 : 1237;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    // All three number kinds hash as a double, so 1 and 1.0 agree. Large integers that round to
    // the same double merely collide.
    case boost::json::kind::double_: return deepHash(v.to_number<double>());
    case boost::json::kind::string: return std::hash<std::string_view>{}(v.get_string());
    case boost::json::kind::array: {
      std::size_t h = 0x6c697374;
      // Elements are folded in one after the other, as arrays compare by position.
      for (const auto& e : v.get_array()) h = hashCombine(h, deepJsonHash(e));
      return h;
    }
    case boost::json::kind::object: {
      // A sum doesn't depend on order, so {"a":1,"b":2} and {"b":2,"a":1} hash the same. Unsigned
      // overflow just wraps.
      std::size_t sum = 0;
      for (const auto& kv : v.get_object())
        sum += hashCombine(std::hash<std::string_view>{}(kv.key()), deepJsonHash(kv.value()));
      return hashCombine(0x6d6170, sum);
    }
  }
  return 0;
}

}  // namespace

Json::Json(const boost::json::value& v) : v_(std::make_shared<const boost::json::value>(v)) {}
// Takes over the value's contents instead of copying the whole tree.
Json::Json(boost::json::value&& v)
    : v_(std::make_shared<const boost::json::value>(std::move(v))) {}

// A missing pointer and a stored JSON null count as the same, here and in value().
bool Json::isNull() const { return !v_ || v_->is_null(); }
const boost::json::value& Json::value() const { return v_ ? *v_ : nullValue(); }

bool operator==(const Json& a, const Json& b) {
  // The pointer test spares the deep comparison when both share one value. An empty object still
  // equals a stored null, since value() gives null for it.
  return a.v_ == b.v_ || deepJsonEqual(a.value(), b.value());
}
std::size_t hashValue(const Json& j) { return deepJsonHash(j.value()); }
void appendText(std::string& out, const Json& j) { krav::json::WriteTo(out, j.value()); }

std::string jsonText(const boost::json::value& v) { return krav::json::Write(v); }

krav::Result<boost::json::value> parseJson(std::string_view text) { return krav::json::Parse(text); }

namespace json {

// Strings come out without quotes, so the string "5" and the number 5 give the same text.
std::string textForm(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return boost::json::serialize(v);
}

// Both integer kinds are named "int", so error messages don't depend on how the parser stored a
// number.
std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "Null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "int";
    case boost::json::kind::double_: return "double";
    case boost::json::kind::string: return "String";
    case boost::json::kind::array: return "List";
    case boost::json::kind::object: return "Map";
  }
  return "unknown";
}

namespace {
// How a value appears inside an error message: texts as they are, other
// values as JSON.
std::string shownValue(const bj::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return krav::json::Write(v);
}
}  // namespace

krav::Error typeError(std::string_view key, std::string_view expected, const bj::value& got) {
  return krav::errorf("\"{}\": expected {}, got {}", key, expected, kindName(got));
}

krav::Error missingKeyError(std::string_view key) {
  return krav::errorf("missing required key \"{}\"", key);
}

krav::Error unsupportedValueError(const bj::value& got, std::string_view supported) {
  return krav::errorf("`{}` is not one of the supported values: {}", shownValue(got), supported);
}

krav::Error valueRequiredError(std::string_view supported) {
  return krav::errorf("A value must be provided. Supported values: {}", supported);
}

// Drops the fraction toward zero, 3.9 to 3 and -3.9 to -3, and clamps what is too large to the
// nearest limit. Other kinds give none, even a string of digits.
std::optional<std::int64_t> numberAsInt(const bj::value& v) {
  constexpr auto maxI = std::numeric_limits<std::int64_t>::max();
  constexpr auto minI = std::numeric_limits<std::int64_t>::min();
  switch (v.kind()) {
    case bj::kind::int64: return v.get_int64();
    case bj::kind::uint64:
      return v.get_uint64() > static_cast<std::uint64_t>(maxI) ? maxI
                                                               : static_cast<std::int64_t>(v.get_uint64());
    case bj::kind::double_: {
      double d = std::trunc(v.get_double());
      // This literal rounds up to 2^63, the first double that no longer fits, so >= is needed:
      // casting it would be undefined.
      if (d >= 9223372036854775807.0) return maxI;
      if (d <= -9223372036854775808.0) return minI;
      return static_cast<std::int64_t>(d);
    }
    default: return std::nullopt;
  }
}

krav::Status Codec<DateTime>::read(const bj::value& v, DateTime& out, std::string_view key) {
  if (!v.is_string()) return typeError(key, "String", v);
  auto t = DateTime::parse(v.get_string());
  if (!t) return krav::errorf("Invalid date format: {}", std::string_view(v.get_string()));
  // Written after the parse succeeded, so a failed read leaves out as it was.
  out = *t;
  return {};
}

// A value that isn't a string and an unknown name end in the same error, whose list is built from
// the enum's values.
krav::Status GroupTypeConfigName::read(const bj::value& v, GroupType& out, std::string_view) {
  if (v.is_string()) {
    if (auto t = groupTypeFromConfigName(v.get_string())) {
      out = *t;
      return {};
    }
  }
  std::string supported;
  for (auto t : enumValues<GroupType>()) {
    if (!supported.empty()) supported += ", ";
    supported += groupTypeConfigName(t);
  }
  return unsupportedValueError(v, supported);
}

krav::Status ResultCode::read(const bj::value& v, ResultType& out, std::string_view key) {
  // Accepts doubles by their whole part, so -1.0 reads as -1 and gives error.
  auto n = numberAsInt(v);
  if (!n) return typeError(key, "int", v);
  if (*n == 0) out = ResultType::success;
  else if (*n == -1) out = ResultType::error;
  else return unsupportedValueError(v, "0, -1");
  return {};
}

bj::value WholeNumber::write(double d, const JsonWriteOptions&) {
  // Below 2^53 a whole double converts to an integer without loss, so 5.0 is written as 5.
  // Fractions, larger values and non-finite ones stay doubles.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.007199254740992e15)
    return static_cast<std::int64_t>(d);
  return d;
}

// A value that isn't a list is an error, but one unknown entry replaces the whole list with the
// defaults and still succeeds. An empty list stays empty.
krav::Status DashboardWidgets::read(const bj::value& v, std::vector<DashboardWidget>& out,
                                    std::string_view key) {
  if (!v.is_array()) return typeError(key, "List", v);
  std::vector<DashboardWidget> widgets;
  for (const auto& e : v.get_array()) {
    std::optional<DashboardWidget> w;
    // An entry that isn't a string leaves w unset and is treated like an unknown name.
    if (e.is_string()) w = enumFromWire<DashboardWidget>(e.get_string());
    if (!w) {
      out = defaultDashboardWidgets();
      return {};
    }
    widgets.push_back(*w);
  }
  out = std::move(widgets);
  return {};
}

namespace {
// Null becomes an empty text, strings stay as they are, and booleans, integers, lists and objects
// are written as JSON.
std::string anyText(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "";
    case bj::kind::string: return std::string(v.get_string());
    case bj::kind::double_: return realText(v.get_double());
    default: return krav::json::Write(v);
  }
}
}  // namespace

krav::Status AnyText::read(const bj::value& v, std::string& out, std::string_view) {
  out = anyText(v);
  return {};
}

krav::Status AnySecretText::read(const bj::value& v, Secret& out, std::string_view) {
  out = Secret(anyText(v));
  return {};
}

// Reads a whole number from text or from another value's text and succeeds in each case, giving 0
// for what it can't use.
krav::Status AnyIntText::read(const bj::value& v, std::int64_t& out, std::string_view) {
  std::string text = anyText(v);
  // A view into text, which must stay alive until the parse is done.
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  // std::from_chars accepts a minus sign but no leading plus, so "+42" would fail without this.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be used up: "12ab" stops at 'a' and gives 0, as do an empty text and a
  // number beyond 64 bits.
  out = (ec == std::errc() && end == t.data() + t.size() && !t.empty()) ? n : 0;
  return {};
}

krav::Status LandingType::read(const bj::value& v, LandingProxyType& out, std::string_view) {
  // Matches the exact lowercase text; "HTTP", null and other values become socks5 without an
  // error.
  out = v.is_string() && v.get_string() == "http" ? LandingProxyType::http : LandingProxyType::socks5;
  return {};
}

}  // namespace json

}  // namespace tarvix::foundation
