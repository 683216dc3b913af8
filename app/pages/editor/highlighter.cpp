/*
 * Lexes the text block by block as `QSyntaxHighlighter` asks for it, leaving two results on each
 * block: its colours and its `LineShape`. The lexer's state passes from one block to the next
 * through the block state, so a construct can span lines. `EditorController::refreshFolds` later
 * reads the shapes back from the block user data.
 */
#include "pages/editor/highlighter.hpp"

namespace tarvix::pages::editor {
namespace {

QTextCharFormat coloured(QRgb rgb, bool italic = false) {
  QTextCharFormat f;
  // `fromRgb` ignores the alpha bits, so these six-digit values come out opaque.
  f.setForeground(QColor::fromRgb(rgb));
  if (italic) f.setFontItalic(true);
  return f;
}

// Holds only while `punctuation` is the last enumerator; a token added after it would index past
// the table.
constexpr std::size_t kTokens = std::size_t(Token::punctuation) + 1;

std::array<QTextCharFormat, kTokens> makeFormats() {
  std::array<QTextCharFormat, kTokens> f;
  f[std::size_t(Token::comment)] = coloured(0xa0a1a7, true);
  f[std::size_t(Token::keyword)] = coloured(0xa626a4);
  f[std::size_t(Token::string)] = coloured(0x50a14f);
  f[std::size_t(Token::number)] = coloured(0x986801);
  f[std::size_t(Token::literal)] = coloured(0x0184bb);
  f[std::size_t(Token::attr)] = coloured(0x986801);
  f[std::size_t(Token::builtIn)] = coloured(0xc18401);
  f[std::size_t(Token::meta)] = coloured(0x4078f2);
  f[std::size_t(Token::bullet)] = coloured(0x4078f2);
  f[std::size_t(Token::type)] = coloured(0x986801);
  f[std::size_t(Token::symbol)] = coloured(0x4078f2);
  f[std::size_t(Token::regexp)] = coloured(0x50a14f);
  f[std::size_t(Token::title)] = coloured(0x4078f2);
  f[std::size_t(Token::subst)] = coloured(0xe45649);
  f[std::size_t(Token::punctuation)] = coloured(HighlightTheme::kForeground);
  return f;
}

}  // namespace

const QTextCharFormat& HighlightTheme::format(Token token) {
  static const auto formats = makeFormats();
  return formats[std::size_t(token)];
}

CodeHighlighter::CodeHighlighter(Language language, QTextDocument* document)
    : QSyntaxHighlighter(document), language_(language) {}

void CodeHighlighter::highlightBlock(const QString& text) {
  spans_.clear();
  const std::u16string_view line(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
  // The first block sees a previous state of -1. When the state stored here differs from the
  // block's old one, Qt highlights the next block too, so one edit can ripple down the text.
  setCurrentBlockState(lexLine(language_, line, previousBlockState(), spans_));
  for (const Span& s : spans_)
    if (s.token != Token::punctuation) setFormat(s.start, s.length, HighlightTheme::format(s.token));
  // The shape is what the fold regions read; the document owns the data.
  LineShape shape = lineShape(line, spans_);
  // The cast relies on block user data being `LineShapeData` and nothing else; `refreshFolds`
  // casts the same way.
  if (auto* data = static_cast<LineShapeData*>(currentBlockUserData()))
    data->shape = std::move(shape);
  else
    setCurrentBlockUserData(new LineShapeData(std::move(shape)));
}

}  // namespace tarvix::pages::editor
