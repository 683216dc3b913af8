/*
 * Turns a text and a set of colours into one stored rendering that the QML properties read.
 * Changes to either go through render, and a tapped href is looked up in that same stored
 * rendering, so links resolve against the latest result.
 */
#include "widgets/rich_text_qml.hpp"

#include "widgets/view_helpers.hpp"

namespace tarvix::widgets {

RichContentModel::~RichContentModel() { release(); }

void RichContentModel::setText(const QString& text) {
  if (text == text_ && !rendering_.html.isEmpty()) return;  // the first empty text renders too
  text_ = text;
  render();
}

void RichContentModel::setColour(QColor& field, const QColor& c) {
  if (field == c) return;
  field = c;
  render();
}

QString RichContentModel::format() const {
  switch (rendering_.format) {
    case ContentFormat::html: return QStringLiteral("html");
    case ContentFormat::markdown: return QStringLiteral("markdown");
    case ContentFormat::plain: break;
  }
  return QStringLiteral("plain");
}

void RichContentModel::componentComplete() {
  building_ = false;
  render();
}

void RichContentModel::render() {
  // Between classBegin and componentComplete the setters only store their values, so a text and
  // four colours assigned in QML cost one rendering, not five.
  if (building_) return;
  rendering_ = renderRichContent(text_, style_);
  if (rendering_.format == ContentFormat::plain) {
    linkRecognizers_.clear();
    linkRecognizers_ = rendering_.links;
  }
  emit rendered();
}

void RichContentModel::activate(const QString& href) {
  const QString link = linkForHref(rendering_, href);
  if (link.isEmpty()) return;
  if (opensBrowser_) openLinkText(link);
  emit linkOpened(link);
}

void RichContentModel::release() { linkRecognizers_.clear(); }

}  // namespace tarvix::widgets
