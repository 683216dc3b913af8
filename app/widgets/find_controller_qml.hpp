// The code editor's find controller (`FindController`), over the editor's
// QTextDocument: the search is open or not (`active`); while open it keeps
// the query, the options `caseSensitive` and `regex`, the matches and the
// current one, finds them again when the text or the query changes, and
// moves between them around both ends. `currentMatchChanged` is the
// editor's cue to select [currentStart, currentEnd).
//   FindController { document: area.textDocument }   // a TextArea's
#pragma once

#include "widgets/find_matches.hpp"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickTextDocument>

#include <optional>
#include <vector>

class QTextDocument;

namespace tarvix::widgets {

class FindController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickTextDocument* document READ document WRITE setDocument NOTIFY documentChanged)
  Q_PROPERTY(bool active READ active NOTIFY activeChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  Q_PROPERTY(bool caseSensitive READ caseSensitive WRITE setCaseSensitive NOTIFY optionsChanged)
  Q_PROPERTY(bool regex READ regex WRITE setRegex NOTIFY optionsChanged)
  // The result: none (hasResult false) before a search or without matches.
  Q_PROPERTY(bool hasResult READ hasResult NOTIFY resultChanged)
  Q_PROPERTY(int matchCount READ matchCount NOTIFY resultChanged)
  Q_PROPERTY(int currentIndex READ currentIndex NOTIFY resultChanged)
  Q_PROPERTY(int currentStart READ currentStart NOTIFY resultChanged)
  Q_PROPERTY(int currentEnd READ currentEnd NOTIFY resultChanged)
  // "3/17", or "" without a result (the panel shows "none" then).
  Q_PROPERTY(QString counterText READ counterText NOTIFY resultChanged)
  // [{start, length}] in document positions.
  Q_PROPERTY(QVariantList matches READ matchList NOTIFY resultChanged)
 public:
  explicit FindController(QObject* parent = nullptr);

  QQuickTextDocument* document() const { return quickDocument_; }
  void setDocument(QQuickTextDocument* document);
  // For C++ callers that hold the document itself.
  void setTextDocument(QTextDocument* document);

  bool active() const { return active_; }
  QString query() const { return query_; }
  void setQuery(const QString& query);
  bool caseSensitive() const { return options_.caseSensitive; }
  void setCaseSensitive(bool on);
  bool regex() const { return options_.regex; }
  void setRegex(bool on);

  bool hasResult() const { return current_.has_value(); }
  int matchCount() const { return int(matches_.size()); }
  int currentIndex() const { return current_.value_or(-1); }
  int currentStart() const { return current_ ? matches_[*current_].start : -1; }
  int currentEnd() const { return current_ ? matches_[*current_].start + matches_[*current_].length : -1; }
  QString counterText() const { return findCounterText(current_, matchCount()).value_or(QString()); }
  QVariantList matchList() const;

  // Opens the search (kept as it was when already open).
  Q_INVOKABLE void openSearch();
  Q_INVOKABLE void next() { step(1); }
  Q_INVOKABLE void previous() { step(-1); }
  Q_INVOKABLE void toggleCaseSensitive() { setCaseSensitive(!caseSensitive()); }
  Q_INVOKABLE void toggleRegex() { setRegex(!regex()); }
  // Closes the search: no state until opened again (the query stays).
  Q_INVOKABLE void close();

 signals:
  void documentChanged();
  void activeChanged();
  void queryChanged();
  void optionsChanged();
  void resultChanged();
  void currentMatchChanged();

 private:
  void step(int by);
  void search();
  void setResult(std::vector<FindMatch> matches, std::optional<int> current);

  QPointer<QQuickTextDocument> quickDocument_;
  QPointer<QTextDocument> document_;
  QMetaObject::Connection contentsConnection_;
  bool active_ = false;
  QString query_;
  FindOptions options_;
  std::vector<FindMatch> matches_;
  std::optional<int> current_;
};

}  // namespace tarvix::widgets
