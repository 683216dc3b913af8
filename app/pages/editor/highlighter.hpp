// The editor's highlighter: the lexers of code_lexer.hpp on a QTextDocument,
// coloured as the Atom One Light theme does, each block keeping its shape
// for the folding (LineShapeData).
#pragma once

#include "pages/editor/code_lexer.hpp"

#include <QtGui/QColor>
#include <QtGui/QSyntaxHighlighter>
#include <QtGui/QTextBlockUserData>
#include <QtGui/QTextCharFormat>

#include <array>

namespace tarvix::pages::editor {

// Atom One Light: the text and background colours and each token's format.
struct HighlightTheme {
  static constexpr QRgb kForeground = 0x383a42;
  static constexpr QRgb kBackground = 0xfafafa;
  static const QTextCharFormat& format(Token token);
};

class LineShapeData final : public QTextBlockUserData {
 public:
  explicit LineShapeData(LineShape s) : shape(std::move(s)) {}
  LineShape shape;
};

class CodeHighlighter final : public QSyntaxHighlighter {
  Q_OBJECT
 public:
  CodeHighlighter(Language language, QTextDocument* document);
  Language language() const { return language_; }

 protected:
  void highlightBlock(const QString& text) override;

 private:
  Language language_;
  std::vector<Span> spans_;
};

}  // namespace tarvix::pages::editor
