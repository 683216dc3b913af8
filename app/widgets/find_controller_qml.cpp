/*
 * Keeps a list of matches and a current index in step with a text document, a query and two
 * options. A real change of input ends in search, which empties the result while closed or without
 * a document; setResult stores the outcome and signals only differences. Whenever current_ is set
 * it must be a valid index into matches_, since the position getters use it unchecked.
 */
#include "widgets/find_controller_qml.hpp"

#include <QtCore/QVariantMap>
#include <QtGui/QTextDocument>
#include <QtQuick/QQuickTextDocument>

namespace tarvix::widgets {

FindController::FindController(QObject* parent) : QObject(parent) {}

void FindController::setDocument(QQuickTextDocument* document) {
  if (document == quickDocument_) return;
  quickDocument_ = document;
  setTextDocument(document ? document->textDocument() : nullptr);
  emit documentChanged();
}

void FindController::setTextDocument(QTextDocument* document) {
  if (document == document_) return;
  // Otherwise edits of the former document would still start searches here.
  QObject::disconnect(contentsConnection_);
  document_ = document;
  if (document_) contentsConnection_ = connect(document_, &QTextDocument::contentsChanged, this, &FindController::search);
  search();
}

void FindController::setQuery(const QString& query) {
  if (query == query_) return;
  query_ = query;
  emit queryChanged();
  // A new query starts again from the top.
  current_.reset();
  search();
}

void FindController::setCaseSensitive(bool on) {
  if (on == options_.caseSensitive) return;
  options_.caseSensitive = on;
  emit optionsChanged();
  search();
}

void FindController::setRegex(bool on) {
  if (on == options_.regex) return;
  options_.regex = on;
  emit optionsChanged();
  search();
}

QVariantList FindController::matchList() const {
  QVariantList out;
  for (const auto& m : matches_)
    out.push_back(QVariantMap{{QStringLiteral("start"), m.start}, {QStringLiteral("length"), m.length}});
  return out;
}

void FindController::openSearch() {
  if (active_) return;
  active_ = true;
  emit activeChanged();
  search();
}

void FindController::close() {
  if (!active_) return;
  active_ = false;
  emit activeChanged();
  setResult({}, std::nullopt);
}

void FindController::step(int by) {
  if (!current_) return;
  current_ = wrapMatchIndex(*current_, by, matchCount());
  // With a single match the index stays the same, yet both signals go out, so the editor can
  // select it again.
  emit resultChanged();
  emit currentMatchChanged();
}

void FindController::search() {
  if (!active_ || !document_) return setResult({}, std::nullopt);
  auto found = findMatches(document_->toPlainText(), query_, options_);
  // Read before setResult replaces the list; after an edit the search resumes from this position,
  // not from the old index.
  const auto previous = current_ ? std::optional(matches_[*current_].start) : std::nullopt;
  const auto current = currentAfterSearch(found, previous);
  setResult(std::move(found), current);
}

void FindController::setResult(std::vector<FindMatch> matches, std::optional<int> current) {
  if (matches == matches_ && current == current_) return;
  // The same index can mean another match: text inserted ahead of match 0 may move its start from
  // 5 to 8, and the editor must select again. Both lists are needed for this, so it comes before
  // the move.
  const bool moved = current != current_ ||
                     (current && matches[*current] != matches_[*current_]);
  matches_ = std::move(matches);
  current_ = current;
  emit resultChanged();
  if (moved && current_) emit currentMatchChanged();
}

}  // namespace tarvix::widgets
