/*
 * Decides whether one record fits a search text. The constructor lower-cases and trims the query
 * once, so testing many records repeats none of that work; matches() then looks for the query as
 * one substring, not word by word, and stops at the first field that holds it.
 */
#include "pages/connections/connection_query.hpp"

#include <algorithm>

namespace tarvix::pages::connections {

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether the lower-cased form of `text` contains `needle` (already lower),
// without making the lower-cased copy.
bool containsLower(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return lower(a) == b; });
  return it != text.end();
}
}  // namespace

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// trimmed_ is cut from raw_, so raw_ has to stay declared before it.
ConnectionQuery::ConnectionQuery(std::string_view query)
    : raw_(lowerAscii(query)), trimmed_(trimBlanks(raw_)) {}

bool ConnectionQuery::matches(const QueryFields& f) const {
  if (raw_.empty()) return true;
  // An all-blank query already hits here, as an empty needle is in every text. For " 7" the host
  // node7 is a hit, but an address ending in .7 is not.
  if (containsLower(f.network, trimmed_) || containsLower(f.host, trimmed_) ||
      containsLower(f.destinationIP, raw_) || containsLower(f.process, trimmed_))
    return true;
  if (!f.chains) return trimmed_.empty();
  // The chains joined without separator: a match may run across two names.
  std::string joined;
  // Chains "HK" and "Auto" become "HKAuto", so the query "kau" is a hit.
  for (const auto& c : *f.chains) joined += c;
  return containsLower(joined, trimmed_);
}

}  // namespace tarvix::pages::connections
