/*
 * Holds the app bar's search as a small state machine, apart from any widget. The search state
 * carries the page's callback and an optional string, which pressSearch sets and leave takes away.
 * Transitions go through update, while edit passes typed text to the callback. Keyword selection,
 * auto-scroll and button metrics are independent helpers.
 */
#include "widgets/scaffold.hpp"

#include <algorithm>

namespace tarvix::widgets {

AppBarState updateAppBarSearchState(const AppBarState& current,
                                    const std::function<SearchStateChange(const std::optional<AppBarSearchState>&)>& change) {
  // Starts from defaults, so only searchState is carried over. A change that returns an empty
  // optional, as replace does without a callback, removes the search.
  AppBarState next;
  auto result = change(current.searchState);
  if (auto* state = std::get_if<std::optional<AppBarSearchState>>(&result)) next.searchState = std::move(*state);
  else next.searchState = current.searchState;
  return next;
}

ScaffoldSearch::ScaffoldSearch(SearchCallback onSearch) {
  if (onSearch) state_.searchState = AppBarSearchState{std::move(onSearch), false, std::nullopt};
}

void ScaffoldSearch::update(const std::function<SearchStateChange(const std::optional<AppBarSearchState>&)>& change) {
  state_ = updateAppBarSearchState(state_, change);
  if (!searching()) text_.clear();
}

void ScaffoldSearch::pressSearch() {
  if (!hasSearch()) return;
  update([](const std::optional<AppBarSearchState>& current) -> SearchStateChange {
    return AppBarSearchState{current->onSearch, true, std::string()};
  });
}

void ScaffoldSearch::edit(const std::string& text) {
  if (!searching()) return;
  text_ = text;
  state_.searchState->onSearch(text);
}

// With "abc" typed, the first press empties the field and calls the callback with ""; the second
// finds it empty and leaves.
void ScaffoldSearch::pressClose() {
  if (!searching()) return;
  // An empty field leaves without telling the page "" again.
  if (!text_.empty()) edit("");
  else leave();
}

void ScaffoldSearch::clearSearch() {
  if (!searching()) return;
  // Must come before leave, since edit does nothing outside an open search and the page would keep
  // its last query.
  edit("");
  leave();
}

void ScaffoldSearch::leave() {
  update([](const std::optional<AppBarSearchState>& current) -> SearchStateChange {
    return AppBarSearchState{current->onSearch, true, std::nullopt};
  });
}

bool ScaffoldSearch::allowBack() {
  if (!searching()) return true;
  clearSearch();
  // False tells the caller that this back press was used up by closing the search.
  return false;
}

void ScaffoldSearch::replace(SearchCallback onSearch) {
  update([&](const std::optional<AppBarSearchState>&) -> SearchStateChange {
    if (!onSearch) return std::nullopt;
    return AppBarSearchState{std::move(onSearch), true, std::nullopt};
  });
}

bool ScaffoldKeywords::add(const std::string& word) {
  if (word.empty() || std::find(words_.begin(), words_.end(), word) != words_.end()) return false;
  words_.push_back(word);
  return true;
}

bool ScaffoldKeywords::remove(const std::string& word) {
  auto at = std::find(words_.begin(), words_.end(), word);
  if (at == words_.end()) return false;
  words_.erase(at);
  return true;
}

AutoScrollStep autoScrollStep(bool wasOn, bool isOn, bool itemsDiffer) {
  if (!isOn) return AutoScrollStep::none;
  // Switching on wins over itemsDiffer: the step is scrollMarked even if the items changed too.
  if (!wasOn) return AutoScrollStep::scrollMarked;
  return itemsDiffer ? AutoScrollStep::scroll : AutoScrollStep::none;
}

CompactButtonStyle compactTextButton() { return {8, 0, 0, 0}; }

CompactButtonStyle compactIconButton(double textScale) { return {4, 0, 40 * ((textScale - 1) * 0.5 + 1), -2}; }

}  // namespace tarvix::widgets
