// The code editor's search: where a query matches in the editor's text. A
// plain query matches its exact text (letter case ignored unless asked);
// a regular expression works line by line (^ and $ at line ends). Matches
// never overlap and are never empty; an invalid expression matches nothing.
#pragma once

#include <QtCore/QString>

#include <optional>
#include <vector>

namespace tarvix::widgets {

struct FindMatch {
  int start = 0;
  int length = 0;
  bool operator==(const FindMatch&) const = default;
};

struct FindOptions {
  bool caseSensitive = false;
  bool regex = false;
};

std::vector<FindMatch> findMatches(const QString& text, const QString& query, FindOptions options);

// Which match is current after the matches were found again: the first
// that starts at or after where the current one started (the first match
// when none does, or when there was no current one); none without matches.
std::optional<int> currentAfterSearch(const std::vector<FindMatch>& matches, std::optional<int> previousStart);

// Moving on from `current` by `step` (+1 next, -1 previous), around both ends.
int wrapMatchIndex(int current, int step, int count);

// The panel's counter: "3/17" for the third of seventeen; none without a result.
std::optional<QString> findCounterText(std::optional<int> current, int count);

}  // namespace tarvix::widgets
