// The state of the editor-style page frame (PageScaffold) and of the
// auto-scrolling list, apart from their views: search mode and its
// buttons, the keyword chips, the back gesture, and when a list scrolls
// to its end.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::widgets {

// Search mode is on while a search state exists and has a query (even "").
class ScaffoldSearch {
 public:
  // `onSearch` gets every change of the search text; none: the page
  // offers no search.
  explicit ScaffoldSearch(std::function<void(const std::string&)> onSearch = {});

  bool hasSearch() const { return static_cast<bool>(onSearch_); }
  bool searching() const { return hasSearch() && query_.has_value(); }
  const std::optional<std::string>& query() const { return query_; }
  bool autoAddSearch() const { return autoAddSearch_; }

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
  void replace(std::function<void(const std::string&)> onSearch);

 private:
  void leave();

  std::function<void(const std::string&)> onSearch_;
  std::optional<std::string> query_;
  bool autoAddSearch_ = false;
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

}  // namespace tarvix::widgets
