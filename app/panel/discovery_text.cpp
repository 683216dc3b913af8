/*
 * Parses the texts that discovery reads, without any network access. DNS entries are picked out of
 * the source list and reduced to names; a resolver's answer is reduced to one joined TXT value,
 * and a decrypted list becomes candidate strings. Malformed JSON gives none or an empty list
 * rather than an exception.
 */
#include "panel/discovery_text.hpp"

#include "foundation/json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cctype>

namespace tarvix::panel {

namespace {

// The cast matters: std::isspace is undefined for a negative char, which bytes from 0x80 up can
// be.
bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<boost::json::value> parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

using foundation::json::textForm;

}  // namespace

bool isDohSource(std::string_view entry) {
  static constexpr std::string_view prefix = "dns://";
  if (entry.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(entry[i])) != prefix[i]) return false;
  return true;
}

std::string dohQueryName(std::string_view entry) { return std::string(trimBlanks(entry.substr(std::min<std::size_t>(6, entry.size())))); }

std::vector<std::string> dohNames(const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) {
    if (!isDohSource(s)) continue;
    std::string name = dohQueryName(s);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> parseSourceList(std::string_view json) {
  std::vector<std::string> out;
  auto v = parse(json);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.emplace_back(e.as_string());
  return out;
}

std::optional<std::vector<std::string>> parseCandidateList(std::string_view json) {
  auto v = parse(json);
  // None means "not a list"; an empty array gives an empty list, and fetchDohCandidates treats the
  // two differently.
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->as_array()) out.push_back(textForm(e));
  return out;
}

std::optional<std::string> readDohTxt(int status, std::string_view body) {
  if (status != 200) return std::nullopt;
  auto v = parse(body);
  // Unwraps one level only: a text inside a text fails the object test below.
  if (v && v->is_string()) v = parse(std::string_view(v->as_string()));
  if (!v || !v->is_object()) return std::nullopt;
  const auto* answer = v->as_object().if_contains("Answer");
  if (!answer || !answer->is_array()) return std::nullopt;
  std::string joined;
  for (const auto& record : answer->as_array()) {
    if (!record.is_object()) continue;
    const auto& o = record.as_object();
    const auto* type = o.if_contains("type");
    if (!type) continue;
    const bool txt = (type->is_int64() && type->as_int64() == 16) || (type->is_uint64() && type->as_uint64() == 16) ||
                     (type->is_string() && type->as_string() == "16");
    if (!txt) continue;
    const auto* data = o.if_contains("data");
    const std::string text = data ? textForm(*data) : std::string();
    // A long TXT value arrives as quoted pieces, so "abc" "def" becomes abcdef. Further TXT
    // records are appended in the order of the answer.
    for (char c : text)
      if (c != '"' && !blank(c)) joined += c;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace tarvix::panel
