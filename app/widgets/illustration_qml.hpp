// The empty-state pictures for QML: ThemedSvg (an asset's SVG recoloured to
// the theme, drawn to fit), StarBackdrop (the rounded star behind it) and
// Illustrations (the kinds' table and the container colours they use).
#pragma once

#include "widgets/illustration.hpp"

#include <QtCore/QPointer>
#include <QtCore/QVariantMap>
#include <QtGui/QFont>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickPaintedItem>

#include <memory>

class QQmlEngine;
class QJSEngine;
class QSvgRenderer;

namespace tarvix::widgets {

class AppTheme;

class ThemedSvg : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString assetPath READ assetPath WRITE setAssetPath NOTIFY assetPathChanged)
  Q_PROPERTY(QColor secondaryContainer MEMBER secondaryContainer_ WRITE setSecondaryContainer NOTIFY coloursChanged)
  Q_PROPERTY(QColor primary MEMBER primary_ WRITE setPrimary NOTIFY coloursChanged)
  Q_PROPERTY(QColor surface MEMBER surface_ WRITE setSurface NOTIFY coloursChanged)
  Q_PROPERTY(QColor outlineVariant MEMBER outlineVariant_ WRITE setOutlineVariant NOTIFY coloursChanged)
  // "loading", "ready" or "error".
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)
  // The recoloured text it draws.
  Q_PROPERTY(QString svgText READ svgText NOTIFY statusChanged)

 public:
  explicit ThemedSvg(QQuickItem* parent = nullptr);
  ~ThemedSvg() override;

  QString assetPath() const { return assetPath_; }
  void setAssetPath(const QString& path);
  void setSecondaryContainer(const QColor& c) { setColour(secondaryContainer_, c); }
  void setPrimary(const QColor& c) { setColour(primary_, c); }
  void setSurface(const QColor& c) { setColour(surface_, c); }
  void setOutlineVariant(const QColor& c) { setColour(outlineVariant_, c); }
  QString status() const { return status_; }
  QString svgText() const { return svgText_; }

  void paint(QPainter* painter) override;

 signals:
  void assetPathChanged();
  void coloursChanged();
  void statusChanged();

 private:
  void setColour(QColor& slot, const QColor& c);
  void rebuild();

  QString assetPath_;
  QColor secondaryContainer_{0xE8, 0xDE, 0xF8}, primary_{0x67, 0x50, 0xA4}, surface_{0xFD, 0xF7, 0xFF},
      outlineVariant_{0xC4, 0xC7, 0xC5};
  QString status_ = QStringLiteral("loading");
  QString svgText_;
  std::unique_ptr<QSvgRenderer> renderer_;
};

class StarBackdrop : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int points READ points WRITE setPoints NOTIFY shapeChanged)
  Q_PROPERTY(double innerRadiusRatio READ innerRadiusRatio WRITE setInnerRadiusRatio NOTIFY shapeChanged)
  Q_PROPERTY(double pointRounding READ pointRounding WRITE setPointRounding NOTIFY shapeChanged)
  Q_PROPERTY(double valleyRounding READ valleyRounding WRITE setValleyRounding NOTIFY shapeChanged)
  Q_PROPERTY(double starRotation READ starRotation WRITE setStarRotation NOTIFY shapeChanged)
  Q_PROPERTY(double squash READ squash WRITE setSquash NOTIFY shapeChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY shapeChanged)

 public:
  explicit StarBackdrop(QQuickItem* parent = nullptr);

  int points() const { return star_.points; }
  void setPoints(int v) { change(star_.points, v); }
  double innerRadiusRatio() const { return star_.innerRadiusRatio; }
  void setInnerRadiusRatio(double v) { change(star_.innerRadiusRatio, v); }
  double pointRounding() const { return star_.pointRounding; }
  void setPointRounding(double v) { change(star_.pointRounding, v); }
  double valleyRounding() const { return star_.valleyRounding; }
  void setValleyRounding(double v) { change(star_.valleyRounding, v); }
  double starRotation() const { return star_.rotation; }
  void setStarRotation(double v) { change(star_.rotation, v); }
  double squash() const { return star_.squash; }
  void setSquash(double v) { change(star_.squash, v); }
  QColor color() const { return color_; }
  void setColor(const QColor& c) { change(color_, c); }

  void paint(QPainter* painter) override;

 signals:
  void shapeChanged();

 private:
  template <class T>
  void change(T& slot, const T& v) {
    if (slot == v) return;
    slot = v;
    emit shapeChanged();
    update();
  }
  StarShape star_;
  QColor color_;
};

// The kinds' table, the empty state's label font and the containers' colours (the scheme's, else the
// baseline tones of the current brightness).
class Illustrations : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QColor primaryContainer READ primaryContainer NOTIFY changed)
  Q_PROPERTY(QColor secondaryContainer READ secondaryContainer NOTIFY changed)
  // The empty state's label: the medium title, bold.
  Q_PROPERTY(QFont labelFont READ labelFont NOTIFY changed)

 public:
  explicit Illustrations(AppTheme* theme, QObject* parent = nullptr);
  static Illustrations* create(QQmlEngine* engine, QJSEngine*);

  QColor primaryContainer() const;
  QColor secondaryContainer() const;
  QFont labelFont() const;
  // {asset, points, innerRadiusRatio, pointRounding, valleyRounding,
  // rotation, squash, primaryContainerFill}; {} for an unknown kind.
  Q_INVOKABLE QVariantMap kind(const QString& name) const;
  // How often the asset was read (a theme change reads none again).
  Q_INVOKABLE int assetLoads(const QString& path) const;

 signals:
  void changed();

 private:
  QPointer<AppTheme> theme_;
};

}  // namespace tarvix::widgets
