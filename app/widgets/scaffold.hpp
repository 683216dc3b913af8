// The state of the editor-style page frame (PageScaffold) and of the
// auto-scrolling list, apart from their views: search mode and its
// buttons, the keyword chips, the back gesture, and when a list scrolls
// to its end.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvix::widgets {

using SearchCallback = std::function<void(const std::string&)>;

// The page's search: search mode is on exactly when `query` is set.
struct AppBarSearchState {
  SearchCallback onSearch;
  bool autoAddSearch = false;
  std::optional<std::string> query;
};

// What the page frame's app bar shows. The actions and edit state are the
// views' own; here only whether there are any.
struct AppBarState {
  std::size_t actions = 0;
  std::optional<AppBarSearchState> searchState;
  bool editState = false;
};

// A change function's answer that keeps the current search state.
struct KeepSearchState {};
using SearchStateChange = std::variant<KeepSearchState, std::optional<AppBarSearchState>>;

// Applies `change` to the current search state and returns the state to
// publish: that search state, no actions, no edit state.
AppBarState updateAppBarSearchState(const AppBarState& current,
                                    const std::function<SearchStateChange(const std::optional<AppBarSearchState>&)>& change);

// Search mode is on while a search state exists and has a query (even "").
class ScaffoldSearch {
 public:
  // `onSearch` gets every change of the search text; none: the page
  // offers no search.
  explicit ScaffoldSearch(SearchCallback onSearch = {});

  bool hasSearch() const { return state_.searchState && state_.searchState->onSearch; }
  bool searching() const { return hasSearch() && state_.searchState->query.has_value(); }
  // The field's text while searching, none otherwise.
  std::optional<std::string> query() const {
    return searching() ? std::optional<std::string>(text_) : std::nullopt;
  }
  bool autoAddSearch() const { return state_.searchState && state_.searchState->autoAddSearch; }
  const AppBarState& appBarState() const { return state_; }
  // Every change of the app bar's state goes through here.
  void update(const std::function<SearchStateChange(const std::optional<AppBarSearchState>&)>& change);

  // The magnifier: search mode with an empty query.
  void pressSearch();
  // The field's text changed.
  void edit(const std::string& text);
  // The close button: clears a text first, leaves search mode on an empty field.
  void pressClose();
  // The back arrow, a back gesture while searching, or a page: clears
  // the text and leaves search mode; nothing when not searching.
  void clearSearch();
  // A back gesture: true when the page may be left, else search mode ends.
  bool allowBack();
  // The page brought a new search state (a new callback, not in search mode).
  void replace(SearchCallback onSearch);

 private:
  void leave();

  AppBarState state_;
  std::string text_;
};

// The keyword chips: no duplicates, in the order added.
class ScaffoldKeywords {
 public:
  // False when the word is there already (or empty).
  bool add(const std::string& word);
  bool remove(const std::string& word);
  const std::vector<std::string>& words() const { return words_; }

 private:
  std::vector<std::string> words_;
};

// What an auto-scrolling list does after its page rebuilt it.
enum class AutoScrollStep {
  none,        // auto-scroll off, or on with the same items
  scrollMarked,  // just turned on: scroll, and the scroll is not the user's
  scroll,      // on, and the items differ
};
AutoScrollStep autoScrollStep(bool wasOn, bool isOn, bool itemsDiffer);

// How a compact scope sets the buttons of its subtree: paddings, the icon
// size (0: unchanged) and the visual density; the tap target always
// shrink-wraps.
struct CompactButtonStyle {
  double horizontalPadding = 0;
  double verticalPadding = 0;
  double iconSize = 0;
  double density = 0;
  bool operator==(const CompactButtonStyle&) const = default;
};
CompactButtonStyle compactTextButton();
// The icon grows with half the text scale's growth: 40 x ((s - 1) x 0.5 + 1).
CompactButtonStyle compactIconButton(double textScale);

}  // namespace tarvix::widgets
