/*
 * Turns a YAML node into a list of strings, accepting a sequence of scalars or a single scalar.
 * Only the single scalar is tested for looking like a number or truth value.
 */
#include "common/utils/yaml_slice.hpp"

#include <yaml-cpp/yaml.h>

#include <string_view>

namespace krav::utils {

namespace {

bool IsSliceDigit(char c) { return c >= '0' && c <= '9'; }

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

// Whether an untagged plain scalar resolves to a number or a truth value
// under the YAML 1.2 core schema.
bool ResolvesToNonText(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
    return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::string_view u = s;
  if (!u.empty() && (u[0] == '+' || u[0] == '-')) u.remove_prefix(1);
  if (u == ".inf" || u == ".Inf" || u == ".INF") return true;
  // The prefix is looked for in s, not in the unsigned u, so "-0x1F" is no hex number; the decimal
  // scan below stops at the x and it counts as text.
  if (s.size() > 2 && s[0] == '0') {
    const std::string_view rest = s.substr(2);
    if (s[1] == 'x' && AllOf(rest, [](char c) { return IsSliceDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }))
      return true;
    if (s[1] == 'o' && AllOf(rest, [](char c) { return c >= '0' && c <= '7'; })) return true;
    if (s[1] == 'b' && AllOf(rest, [](char c) { return c == '0' || c == '1'; })) return true;
  }
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  // Counted apart because either side of the dot may be empty, but not both: ".5" and "5." are
  // numbers, "." is text.
  size_t int_digits = 0, frac_digits = 0;
  while (i < u.size() && IsSliceDigit(u[i])) ++i, ++int_digits;
  if (i < u.size() && u[i] == '.') {
    ++i;
    while (i < u.size() && IsSliceDigit(u[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
    ++i;
    if (i < u.size() && (u[i] == '+' || u[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < u.size() && IsSliceDigit(u[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover characters make it text: "1.2.3" stops at the second dot, while "1.5e3" is used up.
  return i == u.size();
}

}  // namespace

Result<std::vector<std::string>> ToStringSlice(const YAML::Node& value) {
  const auto bad = [] { return errorf("value format error, must be string or array"); };
  // Comes first because asking an invalid node for its type makes yaml-cpp throw.
  if (!value.IsDefined()) return bad();
  if (value.IsSequence()) {
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      // One null, map or nested list fails the whole call.
      if (!item.IsScalar()) return bad();
      out.push_back(item.Scalar());
    }
    return out;
  }
  if (value.IsScalar()) {
    // yaml-cpp tags plain scalars "?" and quoted ones "!", so a bare 80 is refused while "80" in
    // quotes is accepted.
    if (value.Tag() == "?" && ResolvesToNonText(value.Scalar())) return bad();
    return std::vector<std::string>{value.Scalar()};
  }
  return bad();
}

}  // namespace krav::utils
