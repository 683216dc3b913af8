// The editor page's state over the editor's QTextDocument (`EditorController`):
// the opening text (no undo step, the mark the save button compares with),
// the highlighter of the page's language, the lines and their fold regions,
// undo and redo availability, and the imports that replace the whole text
// as one undoable change.
//   EditorController { document: area.textDocument; languages: ["yaml"] }
//
// The imports go through two seams the app sets: the open dialog (the
// system's file dialog by default) and the text download (the app's HTTP
// service). Tests set their own.
#pragma once

#include "foundation/helpers.hpp"
#include "pages/editor/code_lexer.hpp"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickTextDocument>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QTextDocument;

namespace tarvix::pages::editor {

class CodeHighlighter;

// The body of a text download (none when the answer had none), or why it
// failed.
using TextFetchResult = krav::Result<std::optional<std::string>>;
using TextFetcher = std::function<void(const std::string& url, std::function<void(TextFetchResult)> done)>;

// Strict UTF-8: the text, or none for malformed bytes.
std::optional<QString> decodeUtf8Strict(const std::string& bytes);

class EditorController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickTextDocument* document READ document WRITE setDocument NOTIFY documentChanged)
  // The highlight modes ("yaml", "javascript", "json"); the first known
  // one colours the text.
  Q_PROPERTY(QStringList languages READ languages WRITE setLanguages NOTIFY languagesChanged)
  Q_PROPERTY(QString language READ languageName NOTIFY languagesChanged)
  Q_PROPERTY(int lineCount READ lineCount NOTIFY linesChanged)
  Q_PROPERTY(bool canUndo READ canUndo NOTIFY historyChanged)
  Q_PROPERTY(bool canRedo READ canRedo NOTIFY historyChanged)
  // The text differs from the one load() gave.
  Q_PROPERTY(bool textDiffers READ textDiffers NOTIFY textDiffersChanged)
  // [{start, end, folded}]: lines after start up to end hide when folded.
  Q_PROPERTY(QVariantList foldRegions READ foldRegionList NOTIFY foldsChanged)
  Q_PROPERTY(bool importing READ importing NOTIFY importingChanged)
 public:
  explicit EditorController(QObject* parent = nullptr);
  ~EditorController() override;

  QQuickTextDocument* document() const { return quickDocument_; }
  void setDocument(QQuickTextDocument* document);
  // For C++ callers that hold the document itself.
  void setTextDocument(QTextDocument* document);
  QTextDocument* textDocument() const { return document_; }

  QStringList languages() const { return languages_; }
  void setLanguages(const QStringList& languages);
  Language language() const { return language_; }
  QString languageName() const;

  int lineCount() const;
  bool canUndo() const;
  bool canRedo() const;
  bool textDiffers() const { return differs_; }
  bool importing() const { return importing_ > 0; }

  const std::vector<FoldRegion>& regions() const { return regions_; }
  QVariantList foldRegionList() const;

  // The opening text: replaces the content without an undo step and is
  // the text textDiffers compares with. Highlights and folds it at once.
  Q_INVOKABLE void load(const QString& text);
  // The lines joined by "\n", every character as typed (no non-breaking
  // space turned into a space).
  Q_INVOKABLE QString text() const;
  // The whole text replaced as one undoable change.
  Q_INVOKABLE void replaceText(const QString& text);
  Q_INVOKABLE void undo();
  Q_INVOKABLE void redo();

  // Folds or unfolds the region that starts at the line (0-based); false
  // when none starts there.
  Q_INVOKABLE bool toggleFold(int line);
  Q_INVOKABLE bool isFolded(int line) const { return folded_.count(line) > 0; }
  // The region starting at the line, or {start: -1}.
  Q_INVOKABLE QVariantMap regionAt(int line) const;
  Q_INVOKABLE void unfoldAll();
  // Shows the lines around a document position (the caret, a match).
  Q_INVOKABLE void reveal(int position);
  // Finds the regions now (they follow edits after a short pause).
  Q_INVOKABLE void refreshFolds();

  // Picks a file and replaces the text with it: "" when it did (or no file
  // was picked), else the error; the text is unchanged then.
  Q_INVOKABLE QString importFile();
  // Downloads the URL; urlImportFinished("") once the text was replaced by
  // the body, urlImportFinished(error) with the text unchanged.
  Q_INVOKABLE void importUrl(const QString& url);

  // The line (0-based) of a document position.
  Q_INVOKABLE int lineOf(int position) const;

  static void setOpenDialog(foundation::OpenDialog dialog);
  static void setTextFetcher(TextFetcher fetcher);

 signals:
  void documentChanged();
  void languagesChanged();
  void linesChanged();
  void historyChanged();
  void textDiffersChanged();
  void foldsChanged();
  void importingChanged();
  void urlImportFinished(const QString& error);
  // Every edit of the text (not its colours or folds).
  void edited();

 private:
  void attach();
  void makeHighlighter();
  void onContentsChange(int position, int removed, int added);
  void updateDiffers();
  void setBlocksVisible(int first, int last, bool visible);
  void applyFolds();
  const FoldRegion* findRegion(int line) const;

  QPointer<QQuickTextDocument> quickDocument_;
  QPointer<QTextDocument> document_;
  QStringList languages_;
  Language language_ = Language::none;
  QPointer<CodeHighlighter> highlighter_;
  QString baseline_;
  bool differs_ = false;
  int blockCount_ = 1;
  bool adjustingFolds_ = false;
  bool loading_ = false;
  std::vector<FoldRegion> regions_;
  std::set<int> folded_;
  QTimer foldTimer_;
  int importing_ = 0;
  std::vector<QMetaObject::Connection> connections_;
};

// The page's fixed rules (`EditorSupport`): the font family, JetBrains Mono
// (Debian's fonts-jetbrains-mono) when the system has it, else the system's
// fixed-width font; the URL import dialog's check.
class EditorSupport : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
 public:
  using QObject::QObject;
  static QString fontFamily();
  // What is wrong with a URL typed for the import: "empty", "url" (not
  // http, https or ftp, lower case) or "" when it may be fetched.
  Q_INVOKABLE static QString urlProblem(const QString& text);
};

}  // namespace tarvix::pages::editor
