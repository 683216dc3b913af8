/*
 * Draws the empty-state pictures as painted Qt Quick items and gives QML their settings. A change
 * of path or colour on the SVG item runs rebuild(), which prepares the text, renderer and status
 * that paint() later only reads; the star is computed anew at each paint. Illustrations answers
 * lookups by kind and relays the theme's rebuilt signal, so bindings to its colours and font are
 * evaluated again.
 */
#include "widgets/illustration_qml.hpp"

#include "widgets/theme_qml.hpp"

#include <QtGui/QPainter>
#include <QtQml/QQmlEngine>
#include <QtSvg/QSvgRenderer>

namespace tarvix::widgets {

ThemedSvg::ThemedSvg(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(kIllustrationSize, kIllustrationSize);
  setClip(true);
}

ThemedSvg::~ThemedSvg() = default;

void ThemedSvg::setAssetPath(const QString& path) {
  if (path == assetPath_) return;
  assetPath_ = path;
  emit assetPathChanged();
  rebuild();
}

void ThemedSvg::setColour(QColor& slot, const QColor& c) {
  // Skipping equal values saves a parse: each colour that does change rebuilds on its own, so a
  // theme switch can cause up to four rebuilds.
  if (slot == c) return;
  slot = c;
  emit coloursChanged();
  rebuild();
}

// The asset's text comes from the process-wide cache: a new theme only
// rewrites it.
void ThemedSvg::rebuild() {
  // Assume failure and upgrade only after the SVG has parsed. An empty path therefore also ends as
  // "error", and "loading" lasts only until the first rebuild.
  QString status = QStringLiteral("error");
  svgText_.clear();
  renderer_.reset();
  if (!assetPath_.isEmpty()) {
    if (const auto text = AssetTexts::instance().text(assetPath_)) {
      // Stored before the validity check, so the text stays readable even when the renderer
      // rejects it.
      svgText_ = recolourSvg(*text, {secondaryContainer_, primary_, surface_, outlineVariant_});
      auto renderer = std::make_unique<QSvgRenderer>(svgText_.toUtf8());
      if (renderer->isValid()) {
        renderer->setAspectRatioMode(Qt::KeepAspectRatio);
        renderer_ = std::move(renderer);
        status = QStringLiteral("ready");
      }
    }
  }
  status_ = status;
  // Emitted even if the status is the same, because svgText shares this signal and may have
  // changed.
  emit statusChanged();
  update();
}

void ThemedSvg::paint(QPainter* painter) {
  const QRectF box(0, 0, width(), height());
  painter->setRenderHint(QPainter::Antialiasing);
  if (renderer_) {
    renderer_->render(painter, box);
    return;
  }
  // Without a renderer, "loading" leaves the item blank; only "error" gets the mark.
  if (status_ != QLatin1String("error")) return;
  // The error mark: a circled cross in the middle.
  const double side = std::min(box.width(), box.height()) / 4;
  const QRectF mark(box.center() - QPointF(side / 2, side / 2), QSizeF(side, side));
  painter->setPen(QPen(QColor(0xba, 0x1a, 0x1a), side / 10));
  painter->drawEllipse(mark);
  // Insetting by 0.3 on each side leaves 0.4 of the circle's width: in a 200 by 200 item the
  // circle is 50 wide and the cross 20.
  const QRectF inner = mark.adjusted(side * 0.3, side * 0.3, -side * 0.3, -side * 0.3);
  painter->drawLine(inner.topLeft(), inner.bottomRight());
  painter->drawLine(inner.topRight(), inner.bottomLeft());
}

StarBackdrop::StarBackdrop(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(kIllustrationSize, kIllustrationSize);
  setAntialiasing(true);
}

void StarBackdrop::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  painter->fillPath(starPath(star_, QRectF(0, 0, width(), height())), color_);
}

Illustrations::Illustrations(AppTheme* theme, QObject* parent) : QObject(parent), theme_(theme) {
  // Without a theme, changed() is not emitted from here and the getters use their fallbacks.
  if (theme) connect(theme, &AppTheme::rebuilt, this, &Illustrations::changed);
}

// The QML engine calls this factory for the singleton and owns the result. The theme is taken from
// the same engine, looked up by its registered module and type name, so these strings must match
// that registration.
Illustrations* Illustrations::create(QQmlEngine* engine, QJSEngine*) {
  const int id = qmlTypeId("Tarvix.Widgets", 1, 0, "AppTheme");
  return new Illustrations(engine->singletonInstance<AppTheme*>(id));
}

// Material 3 baseline container tones.
QColor Illustrations::primaryContainer() const {
  // The theme is held weakly, so it is checked at each use. With no theme at all the light tone is
  // returned.
  if (theme_ && theme_->primaryContainer().isValid()) return theme_->primaryContainer();
  return theme_ && theme_->dark() ? QColor(0x00, 0x45, 0x8f) : QColor(0xd8, 0xe2, 0xff);
}

QColor Illustrations::secondaryContainer() const {
  if (theme_ && theme_->secondaryContainer().isValid()) return theme_->secondaryContainer();
  return theme_ && theme_->dark() ? QColor(0x40, 0x46, 0x59) : QColor(0xdb, 0xe2, 0xf9);
}

QFont Illustrations::labelFont() const {
  // A copy, so setting the weight leaves the theme's own font alone.
  QFont font = theme_ ? theme_->titleMedium() : QFont();
  font.setWeight(QFont::Bold);
  return font;
}

QVariantMap Illustrations::kind(const QString& name) const {
  const auto* k = illustrationKind(name.toStdString());
  if (!k) return {};
  const auto& s = k->backdrop;
  // A string_view need not end in a null character, so its length is passed along.
  return {{QStringLiteral("asset"), QString::fromUtf8(k->asset.data(), qsizetype(k->asset.size()))},
          {QStringLiteral("points"), s.points},
          {QStringLiteral("innerRadiusRatio"), s.innerRadiusRatio},
          {QStringLiteral("pointRounding"), s.pointRounding},
          {QStringLiteral("valleyRounding"), s.valleyRounding},
          {QStringLiteral("rotation"), s.rotation},
          {QStringLiteral("squash"), s.squash},
          {QStringLiteral("primaryContainerFill"), k->primaryContainerFill}};
}

int Illustrations::assetLoads(const QString& path) const { return AssetTexts::instance().loads(path); }

}  // namespace tarvix::widgets
