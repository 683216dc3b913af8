/*
 * Turns the comma-separated script into Line records, taking each item apart from the right: first
 * the "<" part, then the "~" or "?" part, so that what is left must be the length. One bad item
 * fails the whole script.
 */
#include "transport/restls/script.hpp"

#include <charconv>

namespace krav::transport::restls {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A record longer than a TLS record's plaintext makes no sense.
constexpr int kMaxLength = 16384;

// from_chars must stop at the very end, so "12x" fails, and a value too big for int sets ec. out
// may be changed even on false.
bool number(std::string_view s, int lo, int& out) {
  s = trim(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= lo && out <= kMaxLength;
}

}  // namespace

Result<std::vector<Line>> ParseScript(std::string_view script) {
  std::vector<Line> out;
  // Only a wholly blank script is allowed: in "5,,6" the empty second item is an error, and so is
  // a trailing comma.
  if (trim(script).empty()) return out;
  size_t index = 0;
  while (true) {
    const size_t comma = script.find(',');
    std::string_view item = trim(script.substr(0, comma));
    ++index;
    auto bad = [&] { return errorf("restls: bad restls-script line {}: {:?}", index, std::string(item)); };
    Line l;
    std::string_view rest = item;
    if (auto lt = rest.find('<'); lt != std::string_view::npos) {
      if (!number(rest.substr(lt + 1), 0, l.Responses)) return bad();
      rest = rest.substr(0, lt);
    }
    if (auto r = rest.find_first_of("~?"); r != std::string_view::npos) {
      l.RandomKind = rest[r];
      if (!number(rest.substr(r + 1), 0, l.Random)) return bad();
      rest = rest.substr(0, r);
    }
    // "300?50<2" arrives here as "300", with Random 50 and Responses 2 set. The sum is checked as
    // well: 16000~500 passes part by part but makes 16500.
    if (!number(rest, 1, l.Length) || l.Length + l.Random > kMaxLength) return bad();
    out.push_back(l);
    if (comma == std::string_view::npos) break;
    script.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace krav::transport::restls
