/*
 * Gives QML the emoji runs and rich text of a string, and measures that rich text by laying it out
 * in a temporary document. Constructing the object loads the fonts, and the outcome is kept for
 * its lifetime.
 */
#include "widgets/emoji_qml.hpp"

#include "widgets/emoji_text.hpp"

#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtGui/QTextLayout>

#include <algorithm>

namespace tarvix::widgets {

EmojiRuns::EmojiRuns(QObject* parent) : QObject(parent), fontsLoaded_(loadEmojiFonts()) {}

QStringList EmojiRuns::emojiFamilies() const {
  return {QLatin1String(kEmojiFamily), QLatin1String(kEmojiFlagFamily)};
}

QVariantList EmojiRuns::runs(const QString& text) const {
  QVariantList out;
  for (const auto& run : emojiTextRuns(text))
    out.push_back(QVariantMap{{QStringLiteral("text"), run.text}, {QStringLiteral("emoji"), run.emoji}});
  return out;
}

QString EmojiRuns::richText(const QString& text) const { return emojiRichText(text); }

bool EmojiRuns::hasEmoji(const QString& text) const {
  const auto runs = emojiTextRuns(text);
  return std::any_of(runs.begin(), runs.end(), [](const TextRun& r) { return r.emoji; });
}

}  // namespace tarvix::widgets

namespace tarvix::widgets {

double EmojiRuns::linesHeight(const QString& text, const QFont& font, double width, int maxLines) const {
  QTextDocument document;
  // A text document has a margin by default, which would push the lines down and count in the
  // height.
  document.setDocumentMargin(0);
  document.setDefaultFont(font);
  if (width > 0) document.setTextWidth(width);
  document.setHtml(emojiRichText(text));
  auto* layout = document.documentLayout();
  double bottom = 0;
  int lines = 0;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    // Asking for the rectangle first makes the layout process this block, so its lines exist when
    // they are counted below.
    const QRectF box = layout->blockBoundingRect(block);
    const QTextLayout* text = block.layout();
    for (int i = 0; i < text->lineCount(); ++i) {
      // With maxLines 2, reaching a third line returns the second one's bottom; 0 or less measures
      // all lines.
      if (maxLines > 0 && lines == maxLines) return bottom;
      const QTextLine line = text->lineAt(i);
      // A line's y is relative to its block, so the block's top is added to get a document
      // position.
      bottom = box.top() + line.y() + line.height();
      ++lines;
    }
  }
  return bottom;
}

}  // namespace tarvix::widgets
