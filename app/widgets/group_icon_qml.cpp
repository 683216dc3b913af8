/*
 * Paints an icon held as a vector image or a bitmap or, when neither is there, a drawn
 * placeholder. Setting the icon text plans it, shows inline bytes at once, and for a link waits
 * for the cache to name a file, which is then read and decoded. Loading starts with clear, so
 * vector_ and bitmap_ are not held together, and a failed decode leaves the placeholder.
 */
#include "widgets/group_icon_qml.hpp"

#include "widgets/image_cache.hpp"

#include <QtCore/QFile>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

namespace tarvix::widgets {

GroupIconView::GroupIconView(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

// Defined here because the unique_ptr member needs the full QSvgRenderer type to delete it.
GroupIconView::~GroupIconView() = default;

QString GroupIconView::shown() const {
  if (vector_) return QStringLiteral("vector");
  if (!bitmap_.isNull()) return QStringLiteral("bitmap");
  return QStringLiteral("placeholder");
}

void GroupIconView::setPlaceholderColor(const QColor& c) {
  if (c == placeholderColor_) return;
  placeholderColor_ = c;
  emit placeholderColorChanged();
  update();
}

void GroupIconView::clear() {
  bitmap_ = {};
  vector_.reset();
}

void GroupIconView::setIcon(const QString& icon) {
  if (icon == icon_) return;
  icon_ = icon;
  const int generation = ++generation_;
  clear();
  auto& cache = ImageFileCache::app();
  const auto plan = planGroupIcon(icon, cache.limits().maxBytes);
  if (plan.kind == GroupIconPlan::dataUrl) showBitmap(plan.bytes);
  emit iconChanged();
  emit shownChanged();
  update();
  if (plan.kind != GroupIconPlan::link) return;
  // The answer can come after a newer icon was set: a request made as generation 1 is ignored once
  // generation_ is 2.
  cache.loadCachedImage(plan.url, this, [this, generation, vector = plan.vector](const QString& path) {
    if (generation == generation_) showFile(path, vector);
  });
}

void GroupIconView::showBitmap(const QByteArray& bytes) {
  bitmap_ = decodeBitmap(bytes, ImageFileCache::app().limits().maxPixels);
}

void GroupIconView::showFile(const QString& path, bool vector) {
  clear();
  QFile file(path);
  const qint64 cap = ImageFileCache::app().limits().maxBytes;
  if (file.open(QIODevice::ReadOnly) && file.size() <= cap) {
    const QByteArray bytes = file.read(cap);
    if (vector) {
      auto renderer = std::make_unique<QSvgRenderer>(bytes);
      if (renderer->isValid()) {
        renderer->setAspectRatioMode(Qt::KeepAspectRatio);
        vector_ = std::move(renderer);
      }
    } else {
      showBitmap(bytes);
    }
  }
  emit shownChanged();
  update();
}

void GroupIconView::paint(QPainter* painter) {
  const QRectF box(0, 0, width(), height());
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  if (vector_) return vector_->render(painter, box);
  if (!bitmap_.isNull()) {
    // Fits the whole bitmap and centres it: 200 by 100 in a 40 by 40 box is drawn 40 by 20, 10
    // from the top.
    QSizeF size = bitmap_.size().toSizeF().scaled(box.size(), Qt::KeepAspectRatio);
    painter->drawImage(QRectF(box.center() - QPointF(size.width() / 2, size.height() / 2), size), bitmap_);
    return;
  }
  // The placeholder: a rounded frame around a dot.
  const double side = std::min(box.width(), box.height());
  // The measures follow the shorter side: at 40 the frame is 32 wide with a pen of about 3.3, and
  // the dot has a radius of 4.8.
  const QRectF frame(box.center() - QPointF(side * 0.4, side * 0.4), QSizeF(side * 0.8, side * 0.8));
  painter->setPen(QPen(placeholderColor_, std::max(1.0, side / 12)));
  painter->setBrush(Qt::NoBrush);
  painter->drawRoundedRect(frame, side * 0.16, side * 0.16);
  painter->setPen(Qt::NoPen);
  painter->setBrush(placeholderColor_);
  painter->drawEllipse(box.center(), side * 0.12, side * 0.12);
}

}  // namespace tarvix::widgets
