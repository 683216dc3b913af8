// GroupIconView: a proxy group's icon in its box (GroupIconImage.qml sizes
// it): the placeholder, a data URL's bitmap, or the cached file of a link
// (vector when the link ends in ".svg", else bitmap); anything that does
// not draw shows the placeholder.
#pragma once

#include "widgets/group_icon.hpp"
#include "widgets/life_cycle.hpp"

#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickPaintedItem>

#include <memory>

class QSvgRenderer;

namespace tarvix::widgets {

class GroupIconView : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString icon READ icon WRITE setIcon NOTIFY iconChanged)
  Q_PROPERTY(QColor placeholderColor READ placeholderColor WRITE setPlaceholderColor NOTIFY placeholderColorChanged)
  // "placeholder", "bitmap" or "vector": what it draws now.
  Q_PROPERTY(QString shown READ shown NOTIFY shownChanged)

 public:
  explicit GroupIconView(QQuickItem* parent = nullptr);
  ~GroupIconView() override;

  QString icon() const { return icon_; }
  void setIcon(const QString& icon);
  QColor placeholderColor() const { return placeholderColor_; }
  void setPlaceholderColor(const QColor& c);
  QString shown() const;

  void paint(QPainter* painter) override;

 signals:
  void iconChanged();
  void placeholderColorChanged();
  void shownChanged();

 private:
  void showFile(const QString& path, bool vector);
  void showBitmap(const QByteArray& bytes);
  void clear();

  QString icon_;
  QColor placeholderColor_{0x44, 0x47, 0x4e};
  QImage bitmap_;
  std::unique_ptr<QSvgRenderer> vector_;
  int generation_ = 0;  // late answers for an older icon are dropped
  // Created with no file (the placeholder); it owns nothing to release.
  ViewLifeCycle life_{"CachedIconFile"};
};

}  // namespace tarvix::widgets
