/*
 * Turns a body of text into styled HTML by way of a short-lived document: the format is detected,
 * the matching reader fills the document, images and background images are taken out, the style is
 * laid over the rest, and the result is written out. Edits run over copied lists of fragments.
 * Plain bodies number their links, and linkForHref turns a number back into the link text.
 */
#include "widgets/rich_text.hpp"

#include <QtCore/QByteArray>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextFrame>
#include <QtGui/QTextTable>

#include <algorithm>
#include <vector>

namespace tarvix::widgets {

QVariant RichTextDocument::loadResource(int, const QUrl&) {
  // The base version, which can read files, is not called; the invalid QVariant tells the document
  // there is no data.
  ++refused_;
  return {};
}

namespace {

struct Piece {
  int position;
  int length;
  QTextCharFormat format;
  QTextBlockFormat blockFormat;
};

// A copy of the fragments, since setting formats may split or merge them under a live iterator.
// Format changes move no text, so the positions hold until something is inserted or removed.
std::vector<Piece> pieces(const QTextDocument& doc) {
  std::vector<Piece> out;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      if (f.isValid()) out.push_back({f.position(), f.length(), f.charFormat(), block.blockFormat()});
    }
  }
  return out;
}

void withoutBackgroundImages(QTextFrame* frame) {
  QTextFrameFormat format = frame->frameFormat();
  if (format.hasProperty(QTextFormat::BackgroundImageUrl)) {
    format.clearProperty(QTextFormat::BackgroundImageUrl);
    frame->setFrameFormat(format);
  }
  // A cell's own background sits on its cell format.
  if (auto* table = qobject_cast<QTextTable*>(frame)) {
    for (int row = 0; row < table->rows(); ++row) {
      for (int column = 0; column < table->columns(); ++column) {
        const QTextTableCell cell = table->cellAt(row, column);
        QTextCharFormat cellFormat = cell.format();
        // A merged cell comes up at each position it covers; after the first visit the property is
        // gone and it is skipped.
        if (!cellFormat.hasProperty(QTextFormat::BackgroundImageUrl)) continue;
        cellFormat.clearProperty(QTextFormat::BackgroundImageUrl);
        table->cellAt(row, column).setFormat(cellFormat);
      }
    }
  }
  for (QTextFrame* child : frame->childFrames()) withoutBackgroundImages(child);
}

bool isCodeBlock(const QTextBlockFormat& f) {
  return f.hasProperty(QTextFormat::BlockCodeFence) || f.hasProperty(QTextFormat::BlockCodeLanguage) ||
         f.nonBreakableLines();
}

// Base size, colours and line height everywhere; links underlined in the
// primary colour; with `markdown` the headings, code and quotes of the
// Markdown style sheet.
void applyStyle(QTextDocument& doc, const RichTextStyle& style, bool markdown) {
  QTextCursor cursor(&doc);
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    QTextBlockFormat format = block.blockFormat();
    // A factor of 1.5 becomes 150 percent.
    format.setLineHeight(style.lineHeight * 100, QTextBlockFormat::ProportionalHeight);
    if (markdown && isCodeBlock(format)) format.setBackground(style.background);
    // Comes after the code test, so code inside a quote gets the block tint of the quote. The left
    // margin is added to: 40 becomes 52.
    if (markdown && format.property(QTextFormat::BlockQuoteLevel).toInt() > 0) {
      QColor tint = style.primary;
      tint.setAlphaF(0.05);
      format.setBackground(tint);
      format.setLeftMargin(format.leftMargin() + 12);
      format.setRightMargin(12);
      format.setTopMargin(4);
      format.setBottomMargin(4);
    }
    cursor.setPosition(block.position());
    cursor.setBlockFormat(format);
  }
  for (const Piece& p : pieces(doc)) {
    QTextCharFormat format = p.format;
    // A size the body sets itself stays, a relative one included; otherwise the base size applies,
    // with 15.5 cut to 15.
    if (!format.hasProperty(QTextFormat::FontPixelSize) && !format.hasProperty(QTextFormat::FontPointSize) &&
        !format.hasProperty(QTextFormat::FontSizeAdjustment))
      format.setProperty(QTextFormat::FontPixelSize, int(style.fontSize));
    if (!format.hasProperty(QTextFormat::ForegroundBrush)) format.setForeground(style.text);
    if (markdown) {
      const int level = p.blockFormat.headingLevel();
      if (level >= 1 && level <= 3) {
        // Other size properties go, so the pixel size alone counts; levels 4 and up keep the size
        // settled above.
        format.clearProperty(QTextFormat::FontSizeAdjustment);
        format.clearProperty(QTextFormat::FontPointSize);
        format.setProperty(QTextFormat::FontPixelSize, level == 1 ? 20 : level == 2 ? 18 : 16);
        format.setFontWeight(level == 3 ? QFont::DemiBold : QFont::Bold);
        format.setForeground(style.onSurface);
      }
      // After the headings, so inline code in a heading takes the primary colour; text in a code
      // block keeps the colour it has.
      if (format.fontFixedPitch() || isCodeBlock(p.blockFormat)) {
        format.setFontFamilies(QStringList{QStringLiteral("monospace")});
        format.setBackground(style.background);
        if (!isCodeBlock(p.blockFormat)) format.setForeground(style.primary);
      }
    }
    // Last, so the link colour wins over a colour the body set. An anchor without an href, a mere
    // jump target, is left as it is.
    if (format.isAnchor() && !format.anchorHref().isEmpty()) {
      format.setForeground(style.primary);
      format.setFontUnderline(true);
    }
    if (format == p.format) continue;
    cursor.setPosition(p.position);
    cursor.setPosition(p.position + p.length, QTextCursor::KeepAnchor);
    cursor.setCharFormat(format);
  }
  // The heading sizes are on the text now; read back, a heading tag would
  // scale them once more.
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    QTextBlockFormat format = block.blockFormat();
    // The pieces above were taken while the levels were still set; clearing them earlier would
    // lose the heading sizes.
    if (format.headingLevel() == 0) continue;
    format.setHeadingLevel(0);
    cursor.setPosition(block.position());
    cursor.setBlockFormat(format);
  }
}

QString fromSpan(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void dropResources(QTextDocument& doc) {
  std::vector<Piece> images;
  QTextCursor cursor(&doc);
  // Clearing a background keeps the text length, but removing an image shifts what follows, so
  // images are only collected here.
  for (const Piece& p : pieces(doc)) {
    if (p.format.isImageFormat()) {
      images.push_back(p);
    } else if (p.format.hasProperty(QTextFormat::BackgroundImageUrl)) {
      QTextCharFormat format = p.format;
      format.clearProperty(QTextFormat::BackgroundImageUrl);
      cursor.setPosition(p.position);
      cursor.setPosition(p.position + p.length, QTextCursor::KeepAnchor);
      cursor.setCharFormat(format);
    }
  }
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    QTextBlockFormat format = block.blockFormat();
    if (!format.hasProperty(QTextFormat::BackgroundImageUrl)) continue;
    format.clearProperty(QTextFormat::BackgroundImageUrl);
    cursor.setPosition(block.position());
    cursor.setBlockFormat(format);
  }
  withoutBackgroundImages(doc.rootFrame());
  // From the end, so earlier positions stay right.
  std::sort(images.begin(), images.end(), [](const Piece& a, const Piece& b) { return a.position > b.position; });
  // With images at 5 and 9, removing 5 first would put the other at 8.
  for (const Piece& p : images) {
    cursor.setPosition(p.position);
    cursor.setPosition(p.position + p.length, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
}

RichRendering renderRichContent(const QString& text, const RichTextStyle& style) {
  RichRendering out;
  const QByteArray utf8 = text.toUtf8();
  // A view into utf8, which must outlive every use of bytes.
  const std::string_view bytes(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  out.format = detectContentFormat(bytes);
  RichTextDocument doc;
  doc.setUndoRedoEnabled(false);
  QFont font = doc.defaultFont();
  font.setPixelSize(int(style.fontSize));
  doc.setDefaultFont(font);
  switch (out.format) {
    case ContentFormat::html:
      doc.setHtml(text);
      break;
    case ContentFormat::markdown:
      doc.setMarkdown(text, QTextDocument::MarkdownDialectGitHub);
      break;
    case ContentFormat::plain: {
      QTextCursor cursor(&doc);
      QTextCharFormat plain;
      for (const TextSpan& span : linkifySpans(bytes)) {
        if (!span.isLink) {
          // The format is passed explicitly, or text after a link would take over the link's
          // format.
          cursor.insertText(fromSpan(span.text), plain);
          continue;
        }
        QTextCharFormat link;
        link.setAnchor(true);
        // Read before the append below: the first link gets 0, the second 1.
        link.setAnchorHref(QString::number(out.links.size()));
        out.links.append(fromSpan(span.text));
        cursor.insertText(fromSpan(span.text), link);
      }
      break;
    }
  }
  // One edit block: the layout runs once, not after every format change.
  QTextCursor batch(&doc);
  batch.beginEditBlock();
  // Images go first, so styling never meets them.
  dropResources(doc);
  applyStyle(doc, style, out.format == ContentFormat::markdown);
  batch.endEditBlock();
  out.html = doc.toHtml();
  return out;
}

QString linkForHref(const RichRendering& rendering, const QString& href) {
  if (rendering.format != ContentFormat::plain) return href.trimmed();
  bool ok = false;
  const int index = href.toInt(&ok);
  // With two links, 1 gives the second; 2, -1 and abc give an empty string.
  if (!ok || index < 0 || index >= rendering.links.size()) return {};
  return rendering.links[index];
}

}  // namespace tarvix::widgets
