#include "widgets/scaffold.hpp"

#include <algorithm>

namespace tarvix::widgets {

ScaffoldSearch::ScaffoldSearch(std::function<void(const std::string&)> onSearch) : onSearch_(std::move(onSearch)) {}

void ScaffoldSearch::pressSearch() {
  if (!hasSearch()) return;
  autoAddSearch_ = true;
  query_ = std::string();
}

void ScaffoldSearch::edit(const std::string& text) {
  if (!searching()) return;
  query_ = text;
  onSearch_(text);
}

void ScaffoldSearch::pressClose() {
  if (!searching()) return;
  // An empty field leaves without telling the page "" again.
  if (!query_->empty()) edit("");
  else leave();
}

void ScaffoldSearch::clearSearch() {
  if (!searching()) return;
  edit("");
  leave();
}

void ScaffoldSearch::leave() {
  autoAddSearch_ = true;
  query_.reset();
}

bool ScaffoldSearch::allowBack() {
  if (!searching()) return true;
  clearSearch();
  return false;
}

void ScaffoldSearch::replace(std::function<void(const std::string&)> onSearch) {
  onSearch_ = std::move(onSearch);
  autoAddSearch_ = true;
  query_.reset();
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
  if (!wasOn) return AutoScrollStep::scrollMarked;
  return itemsDiffer ? AutoScrollStep::scroll : AutoScrollStep::none;
}

}  // namespace tarvix::widgets
