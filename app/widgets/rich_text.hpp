// Panel bodies (announcements, notices) as the rich text a TextEdit shows.
// Each body is read into a RichTextDocument (HTML and Markdown through Qt's
// own readers, plain text through linkifySpans), cleaned and styled there,
// and handed on as Qt's own HTML. The panel's HTML is not trusted: nothing
// it names is ever loaded (no remote or local images, no style sheets),
// image objects are dropped, so the view's own document has nothing left
// to fetch; QTextDocument runs no scripts at all.
#pragma once

#include "widgets/linkify.hpp"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtGui/QColor>
#include <QtGui/QTextDocument>

namespace tarvix::widgets {

// Refuses every resource a document asks for and counts the asks.
class RichTextDocument : public QTextDocument {
 public:
  using QTextDocument::QTextDocument;
  int refusedLoads() const { return refused_; }

 protected:
  QVariant loadResource(int type, const QUrl& name) override;

 private:
  int refused_ = 0;
};

struct RichTextStyle {
  QColor text{0x1A, 0x1B, 0x20};       // text on the background
  QColor onSurface{0x1A, 0x1B, 0x20};  // headings
  QColor primary{0x29, 0x79, 0xFF};
  QColor background{0xFA, 0xF9, 0xFD};  // behind code
  double fontSize = 15;
  double lineHeight = 1.5;
};

struct RichRendering {
  ContentFormat format = ContentFormat::plain;
  // Qt's HTML of the cleaned document, for a TextEdit in RichText format.
  QString html;
  // Plain renderings: the link texts, in order; a link's href is its index.
  QStringList links;
};

RichRendering renderRichContent(const QString& text, const RichTextStyle& style = {});

// Drops image objects and background images from the document.
void dropResources(QTextDocument& doc);

// What a tap on href opens in the rendering: a plain rendering's link text
// by index, else the href itself; empty for none.
QString linkForHref(const RichRendering& rendering, const QString& href);

}  // namespace tarvix::widgets
