#include "pages/editor/editor_qml.hpp"

#include "l10n/l10n_delegate.hpp"
#include "pages/editor/highlighter.hpp"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringDecoder>
#include <QtCore/QUrl>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QFontDatabase>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>

namespace tarvix::pages::editor {
namespace {

// Folds follow edits after this pause, so typing in a large text does
// not walk every line on each key.
constexpr int kFoldPauseMs = 150;

foundation::OpenDialog& openDialog() {
  static foundation::OpenDialog dialog = []() -> std::optional<std::string> {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return std::nullopt;
    const QString path = QFileDialog::getOpenFileName(nullptr);
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  };
  return dialog;
}

TextFetcher& textFetcher() {
  static TextFetcher fetcher;
  return fetcher;
}

}  // namespace

std::optional<QString> decodeUtf8Strict(const std::string& bytes) {
  // The bytes as they are: a byte order mark stays a character.
  QStringDecoder decoder(QStringDecoder::Utf8,
                         QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
  QString text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
  if (decoder.hasError()) return std::nullopt;
  return text;
}

EditorController::EditorController(QObject* parent) : QObject(parent) {
  foldTimer_.setSingleShot(true);
  foldTimer_.setInterval(kFoldPauseMs);
  connect(&foldTimer_, &QTimer::timeout, this, &EditorController::refreshFolds);
}

EditorController::~EditorController() {
  for (auto& c : connections_) disconnect(c);
  // The highlighter is the document's child. Deleted now it would clear the
  // colours of every line (a relayout of the whole text) of a document that
  // usually goes right after us, with the page; later, it goes with the
  // document at no cost, or by itself when the document stays.
  if (highlighter_) highlighter_->deleteLater();
}

void EditorController::setDocument(QQuickTextDocument* document) {
  if (quickDocument_ == document) return;
  quickDocument_ = document;
  setTextDocument(document ? document->textDocument() : nullptr);
  emit documentChanged();
}

void EditorController::setTextDocument(QTextDocument* document) {
  if (document_ == document) return;
  for (auto& c : connections_) disconnect(c);
  connections_.clear();
  delete highlighter_;
  highlighter_ = nullptr;
  document_ = document;
  attach();
}

void EditorController::setLanguages(const QStringList& languages) {
  if (languages_ == languages) return;
  languages_ = languages;
  language_ = Language::none;
  for (const QString& name : languages) {
    if (auto l = languageFromName(name.toStdString())) {
      language_ = *l;
      break;
    }
  }
  delete highlighter_;
  highlighter_ = nullptr;
  if (document_ && language_ != Language::none) makeHighlighter();
  emit languagesChanged();
  refreshFolds();
}

QString EditorController::languageName() const {
  switch (language_) {
    case Language::yaml: return QStringLiteral("yaml");
    case Language::javaScript: return QStringLiteral("javascript");
    case Language::json: return QStringLiteral("json");
    case Language::none: break;
  }
  return {};
}

void EditorController::makeHighlighter() {
  highlighter_ = new CodeHighlighter(language_, document_);
  // A new highlighter colours the whole document from a timer and skips
  // edits until then: run that pass now (Qt's own slot, so the timer finds
  // nothing left to do), and a text loaded next is coloured once, as it
  // goes in.
  if (!QMetaObject::invokeMethod(highlighter_, "_q_delayedRehighlight", Qt::DirectConnection))
    highlighter_->rehighlight();
}

void EditorController::attach() {
  if (!document_) return;
  // A document reports its edits only once it has a layout (an editor
  // view's document has one already).
  document_->documentLayout();
  if (language_ != Language::none) makeHighlighter();
  connections_.push_back(connect(document_, &QTextDocument::contentsChange, this, &EditorController::onContentsChange));
  // After the edit is complete (its modified state too).
  connections_.push_back(connect(document_, &QTextDocument::contentsChanged, this, [this] {
    updateDiffers();
    emit edited();
  }));
  connections_.push_back(connect(document_, &QTextDocument::undoAvailable, this, &EditorController::historyChanged));
  connections_.push_back(connect(document_, &QTextDocument::redoAvailable, this, &EditorController::historyChanged));
  connections_.push_back(connect(document_, &QTextDocument::blockCountChanged, this, [this](int count) {
    if (count == blockCount_) return;
    blockCount_ = count;
    emit linesChanged();
  }));
  blockCount_ = document_->blockCount();
  emit linesChanged();
  emit historyChanged();
}

int EditorController::lineCount() const { return document_ ? document_->blockCount() : 0; }
bool EditorController::canUndo() const { return document_ && document_->isUndoAvailable(); }
bool EditorController::canRedo() const { return document_ && document_->isRedoAvailable(); }

void EditorController::load(const QString& text) {
  if (!document_) return;
  unfoldAll();
  // setPlainText resets the history: the opening text is no undo step.
  // The save difference is taken once the new mark is set.
  loading_ = true;
  document_->setPlainText(text);
  loading_ = false;
  document_->setModified(false);
  baseline_ = this->text();
  updateDiffers();
  refreshFolds();
  emit historyChanged();
}

QString EditorController::text() const {
  if (!document_) return {};
  QString raw = document_->toRawText();
  raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  return raw;
}

void EditorController::replaceText(const QString& text) {
  if (!document_) return;
  unfoldAll();
  QTextCursor cursor(document_);
  cursor.beginEditBlock();
  cursor.select(QTextCursor::Document);
  if (text.isEmpty())
    cursor.removeSelectedText();
  else
    cursor.insertText(text);
  cursor.endEditBlock();
  refreshFolds();
}

void EditorController::undo() {
  if (document_) document_->undo();
}

void EditorController::redo() {
  if (document_) document_->redo();
}

void EditorController::onContentsChange(int position, int removed, int added) {
  if (!document_ || adjustingFolds_) return;
  // Colours and folds mark the layout dirty without a contents change;
  // this is an edit.
  if (!folded_.empty()) {
    // An edit that changes the lines, or lands in a folded region, shows
    // the hidden lines again: the regions are found anew.
    const int first = document_->findBlock(position).blockNumber();
    const int last = document_->findBlock(position + std::max(removed, added)).blockNumber();
    bool touches = document_->blockCount() != blockCount_ || first != last;
    for (int line : folded_) {
      const FoldRegion* r = findRegion(line);
      if (r && last >= r->start && first <= r->end) touches = true;
    }
    if (touches) unfoldAll();
  }
  foldTimer_.start();
}

void EditorController::updateDiffers() {
  if (loading_) return;
  bool differs = false;
  if (document_ && document_->isModified()) {
    // The length is cheap; the text itself only when the lengths agree.
    differs = document_->characterCount() != baseline_.size() + 1 || text() != baseline_;
  }
  if (differs == differs_) return;
  differs_ = differs;
  emit textDiffersChanged();
}

QVariantList EditorController::foldRegionList() const {
  QVariantList out;
  out.reserve(qsizetype(regions_.size()));
  for (const auto& r : regions_)
    out.push_back(QVariantMap{{"start", r.start}, {"end", r.end}, {"folded", isFolded(r.start)}});
  return out;
}

QVariantMap EditorController::regionAt(int line) const {
  const FoldRegion* r = findRegion(line);
  if (!r) return {{"start", -1}, {"end", -1}, {"folded", false}};
  return {{"start", r->start}, {"end", r->end}, {"folded", isFolded(line)}};
}

void EditorController::refreshFolds() {
  foldTimer_.stop();
  std::vector<FoldRegion> regions;
  if (document_ && highlighter_) {
    std::vector<LineShape> shapes;
    shapes.reserve(std::size_t(document_->blockCount()));
    for (QTextBlock b = document_->begin(); b.isValid(); b = b.next()) {
      const auto* data = static_cast<const LineShapeData*>(b.userData());
      shapes.push_back(data ? data->shape : LineShape{});
    }
    regions = foldRegions(language_, shapes);
  }
  if (regions == regions_) return;
  regions_ = std::move(regions);
  if (!folded_.empty() && document_) {
    // Folds whose line still starts a region stay, over its new extent.
    std::set<int> kept;
    for (int line : folded_)
      if (findRegion(line)) kept.insert(line);
    folded_ = std::move(kept);
    setBlocksVisible(0, document_->blockCount() - 1, true);
    applyFolds();
  }
  emit foldsChanged();
}

const FoldRegion* EditorController::findRegion(int line) const {
  const auto it = std::lower_bound(regions_.begin(), regions_.end(), line,
                                   [](const FoldRegion& r, int l) { return r.start < l; });
  return it != regions_.end() && it->start == line ? &*it : nullptr;
}

bool EditorController::toggleFold(int line) {
  if (!document_) return false;
  if (foldTimer_.isActive()) refreshFolds();
  const FoldRegion* region = findRegion(line);
  if (!region) return false;
  if (folded_.count(line)) {
    folded_.erase(line);
    setBlocksVisible(line + 1, region->end, true);
    // Regions folded inside it stay folded.
    applyFolds();
  } else {
    folded_.insert(line);
    applyFolds();
  }
  emit foldsChanged();
  return true;
}

void EditorController::unfoldAll() {
  if (folded_.empty() || !document_) {
    folded_.clear();
    return;
  }
  folded_.clear();
  setBlocksVisible(0, document_->blockCount() - 1, true);
  emit foldsChanged();
}

void EditorController::reveal(int position) {
  if (!document_ || folded_.empty()) return;
  const int line = document_->findBlock(position).blockNumber();
  bool changed = false;
  for (auto it = folded_.begin(); it != folded_.end();) {
    const FoldRegion* r = findRegion(*it);
    if (r && line > r->start && line <= r->end) {
      setBlocksVisible(r->start + 1, r->end, true);
      it = folded_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (!changed) return;
  applyFolds();
  emit foldsChanged();
}

void EditorController::applyFolds() {
  for (int line : folded_)
    if (const FoldRegion* r = findRegion(line)) setBlocksVisible(r->start + 1, r->end, false);
}

void EditorController::setBlocksVisible(int first, int last, bool visible) {
  if (!document_ || first > last) return;
  QTextBlock from = document_->findBlockByNumber(first);
  QTextBlock to = document_->findBlockByNumber(last);
  if (!from.isValid() || !to.isValid()) return;
  bool any = false;
  for (QTextBlock b = from; b.isValid(); b = b.next()) {
    if (b.isVisible() != visible) {
      b.setVisible(visible);
      any = true;
    }
    if (b == to) break;
  }
  if (!any) return;
  adjustingFolds_ = true;
  document_->markContentsDirty(from.position(), to.position() + to.length() - from.position());
  adjustingFolds_ = false;
}

QString EditorController::importFile() {
  if (!document_) return {};
  auto picked = foundation::pickFile(openDialog(), true);
  if (!picked.ok()) return QString::fromStdString(picked.error().Message());
  if (!picked.value()) return {};
  const std::string bytes = picked.value()->bytes.value_or(std::string());
  const auto text = decodeUtf8Strict(bytes);
  if (!text) return l10n::appL10n().importNotUtf8();
  replaceText(*text);
  return {};
}

QString EditorSupport::urlProblem(const QString& text) {
  if (text.isEmpty()) return QStringLiteral("empty");
  static const QRegularExpression scheme(QStringLiteral("^(http|https|ftp)://"));
  return scheme.match(text).hasMatch() ? QString() : QStringLiteral("url");
}

int EditorController::lineOf(int position) const {
  return document_ ? document_->findBlock(position).blockNumber() : -1;
}

void EditorController::importUrl(const QString& url) {
  const TextFetcher& fetch = textFetcher();
  if (!fetch) {
    emit urlImportFinished(l10n::appL10n().importUnavailable());
    return;
  }
  // The dialog lets "ftp://" through; only the web's schemes are fetched.
  const QString scheme = QUrl(url).scheme();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    emit urlImportFinished(l10n::appL10n().importSchemeTip());
    return;
  }
  ++importing_;
  emit importingChanged();
  QPointer<EditorController> self(this);
  fetch(url.toStdString(), [self](TextFetchResult result) {
    // The page may have gone while the download ran.
    if (!self) return;
    --self->importing_;
    emit self->importingChanged();
    if (!result.ok()) {
      emit self->urlImportFinished(QString::fromStdString(result.error().Message()));
      return;
    }
    const std::optional<std::string>& body = result.value();
    self->replaceText(body ? QString::fromUtf8(body->data(), qsizetype(body->size())) : QString());
    emit self->urlImportFinished(QString());
  });
}

QString EditorSupport::fontFamily() {
  static const QString chosen = [] {
    const QString wanted = QStringLiteral("JetBrains Mono");
    if (QFontDatabase::families().contains(wanted)) return wanted;
    return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  }();
  return chosen;
}

void EditorController::setOpenDialog(foundation::OpenDialog dialog) { openDialog() = std::move(dialog); }

void EditorController::setTextFetcher(TextFetcher fetcher) { textFetcher() = std::move(fetcher); }

}  // namespace tarvix::pages::editor
