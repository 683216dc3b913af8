// WidgetPalette: the scheme colours the cards, rows and menus read beyond
// AppTheme's primary and secondary (the Material 3 baseline tones of the
// light and the dark theme), following AppTheme's brightness and primary.
// A C++ singleton: QML singletons of this module may not import it.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tarvix::widgets {

class AppTheme;

class WidgetPalette : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(QColor primary READ primary NOTIFY changed)
  Q_PROPERTY(QColor onSurface READ onSurface NOTIFY changed)
  Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant NOTIFY changed)
  Q_PROPERTY(QColor onSecondaryContainer READ onSecondaryContainer NOTIFY changed)
  Q_PROPERTY(QColor surface READ surface NOTIFY changed)
  Q_PROPERTY(QColor surfaceContainer READ surfaceContainer NOTIFY changed)
  Q_PROPERTY(QColor surfaceContainerHigh READ surfaceContainerHigh NOTIFY changed)
  Q_PROPERTY(QColor outlineVariant READ outlineVariant NOTIFY changed)
  Q_PROPERTY(QColor error READ error NOTIFY changed)
  Q_PROPERTY(QColor onError READ onError NOTIFY changed)
 public:
  explicit WidgetPalette(AppTheme* theme, QObject* parent = nullptr);
  static WidgetPalette* create(QQmlEngine* engine, QJSEngine*);

  bool dark() const;
  QColor primary() const;
  QColor onSurface() const { return tone(0xe3e2e6, 0x1b1b1f); }
  QColor onSurfaceVariant() const { return tone(0xc4c6d0, 0x44474e); }
  QColor onSecondaryContainer() const { return tone(0xdae2f9, 0x151b2c); }
  QColor surface() const { return tone(0x121316, 0xfaf9fd); }
  QColor surfaceContainer() const { return tone(0x1f1f23, 0xefedf1); }
  QColor surfaceContainerHigh() const { return tone(0x292a2d, 0xe9e7ec); }
  QColor outlineVariant() const { return tone(0x44474e, 0xc4c6d0); }
  QColor error() const { return tone(0xffb4ab, 0xba1a1a); }
  QColor onError() const { return tone(0x690005, 0xffffff); }

 signals:
  void changed();

 private:
  QColor tone(QRgb darkTone, QRgb lightTone) const { return QColor::fromRgb(dark() ? darkTone : lightTone); }
  QPointer<AppTheme> theme_;
};

}  // namespace tarvix::widgets
