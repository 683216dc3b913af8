/*
 * Finds where a query matches and does the index arithmetic for walking through the results. The
 * functions hold no state: the caller passes the list or index from one to the next. Positions and
 * lengths count UTF-16 units, as QString does.
 */
#include "widgets/find_matches.hpp"

#include <QtCore/QRegularExpression>

namespace tarvix::widgets {

std::vector<FindMatch> findMatches(const QString& text, const QString& query, FindOptions options) {
  std::vector<FindMatch> out;
  if (query.isEmpty()) return out;
  if (!options.regex) {
    const auto cs = options.caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    // Goes on behind each match, so "aa" in "aaaa" gives 0 and 2, not 1. An empty query would
    // never advance; it has returned above.
    for (qsizetype at = text.indexOf(query, 0, cs); at >= 0; at = text.indexOf(query, at + query.size(), cs))
      out.push_back({int(at), int(query.size())});
    return out;
  }
  auto flags = QRegularExpression::MultilineOption | QRegularExpression::UseUnicodePropertiesOption;
  if (!options.caseSensitive) flags |= QRegularExpression::CaseInsensitiveOption;
  const QRegularExpression re(query, flags);
  if (!re.isValid()) return out;
  for (auto it = re.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    // An empty match ("a*" between letters) is nowhere to go to.
    if (m.capturedLength() > 0) out.push_back({int(m.capturedStart()), int(m.capturedLength())});
  }
  return out;
}

std::optional<int> currentAfterSearch(const std::vector<FindMatch>& matches, std::optional<int> previousStart) {
  if (matches.empty()) return std::nullopt;
  if (!previousStart) return 0;
  // Relies on ascending starts: with 3, 10, 20 and a previous start of 9 the answer is index 1;
  // with 25 it is 0.
  for (std::size_t i = 0; i < matches.size(); ++i)
    if (matches[i].start >= *previousStart) return int(i);
  return 0;
}

int wrapMatchIndex(int current, int step, int count) {
  if (count <= 0) return -1;
  // A negative remainder stays negative in C++, hence the added count: one back from 0 of 5 gives
  // -1, then 4.
  return ((current + step) % count + count) % count;
}

std::optional<QString> findCounterText(std::optional<int> current, int count) {
  if (!current || count <= 0) return std::nullopt;
  return QStringLiteral("%1/%2").arg(*current + 1).arg(count);
}

}  // namespace tarvix::widgets
