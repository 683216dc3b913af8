// AppTheme: the theme helpers for QML. It reads and replaces the holders in
// GlobalState (its own pair when no GlobalState was made, as in the QML
// tests). Setting the text scale or a scheme colour is a new build: line
// heights and derived colours are measured again, once.
#pragma once

#include "widgets/measure.hpp"
#include "widgets/theme.hpp"

#include <QtCore/QObject>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace tarvix::widgets {

// The properties other than log10Factor share the signal rebuilt, so a change to one of them makes
// QML read the others again too; a scheme change can move derived colours with it.
class AppTheme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(double textScale READ textScale WRITE setTextScale NOTIFY rebuilt)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY rebuilt)
  Q_PROPERTY(QColor primary READ primary WRITE setPrimary NOTIFY rebuilt)
  Q_PROPERTY(QColor secondary READ secondary WRITE setSecondary NOTIFY rebuilt)
  // undefined (reset) means the scheme has none.
  Q_PROPERTY(QColor primaryContainer READ primaryContainer WRITE setPrimaryContainer RESET resetPrimaryContainer
                 NOTIFY rebuilt)
  Q_PROPERTY(QColor secondaryContainer READ secondaryContainer WRITE setSecondaryContainer RESET
                 resetSecondaryContainer NOTIFY rebuilt)
  Q_PROPERTY(QColor darken3PrimaryContainer READ darken3PrimaryContainer NOTIFY rebuilt)
  Q_PROPERTY(QColor darken2SecondaryContainer READ darken2SecondaryContainer NOTIFY rebuilt)
  Q_PROPERTY(double bodyMediumHeight READ bodyMediumHeight NOTIFY rebuilt)
  Q_PROPERTY(double bodySmallHeight READ bodySmallHeight NOTIFY rebuilt)
  Q_PROPERTY(double labelSmallHeight READ labelSmallHeight NOTIFY rebuilt)
  Q_PROPERTY(double titleMediumHeight READ titleMediumHeight NOTIFY rebuilt)
  Q_PROPERTY(double titleSmallHeight READ titleSmallHeight NOTIFY rebuilt)
  // The styles' fonts at the current scale: what the heights were measured in.
  Q_PROPERTY(QFont bodyMedium READ bodyMedium NOTIFY rebuilt)
  Q_PROPERTY(QFont bodySmall READ bodySmall NOTIFY rebuilt)
  Q_PROPERTY(QFont labelSmall READ labelSmall NOTIFY rebuilt)
  Q_PROPERTY(QFont titleMedium READ titleMedium NOTIFY rebuilt)
  Q_PROPERTY(QFont titleSmall READ titleSmall NOTIFY rebuilt)
  Q_PROPERTY(double log10Factor READ log10Factor CONSTANT)

 public:
  explicit AppTheme(QObject* parent = nullptr);

  double textScale() const { return holder_->textScale; }
  // Ignores the current value, zero, negatives and NaN; otherwise the scheme is kept and the
  // caches are built anew.
  void setTextScale(double s);
  bool dark() const { return holder_->context.colorScheme.dark; }
  void setDark(bool dark);
  QColor primary() const { return holder_->context.colorScheme.primary; }
  // An invalid colour is ignored, as the scheme has no "absent" state for primary; setSecondary
  // acts alike.
  void setPrimary(const QColor& c);
  QColor secondary() const { return holder_->context.colorScheme.secondary; }
  void setSecondary(const QColor& c);
  // An absent container reads as an invalid QColor, which the setter turns back into absent, so
  // writing a read value back changes nothing.
  QColor primaryContainer() const { return holder_->context.colorScheme.primaryContainer.value_or(QColor()); }
  void setPrimaryContainer(const QColor& c);
  QColor secondaryContainer() const { return holder_->context.colorScheme.secondaryContainer.value_or(QColor()); }
  void setSecondaryContainer(const QColor& c);
  // QML calls this when undefined is assigned to the property.
  void resetPrimaryContainer() { setPrimaryContainer(QColor()); }
  void resetSecondaryContainer() { setSecondaryContainer(QColor()); }

  // Const only towards this object: the first read after a build stores the blended colour in the
  // holder's map. No lock guards that map, so reads belong on one thread.
  QColor darken3PrimaryContainer() const { return widgets::darken3PrimaryContainer(*holder_); }
  QColor darken2SecondaryContainer() const { return widgets::darken2SecondaryContainer(*holder_); }
  // Heights come from measure_ and colours from holder_, hence rebuild passes both to
  // rebuildThemeCaches.
  double bodyMediumHeight() const { return widgets::bodyMediumHeight(*measure_); }
  double bodySmallHeight() const { return widgets::bodySmallHeight(*measure_); }
  double labelSmallHeight() const { return widgets::labelSmallHeight(*measure_); }
  double titleMediumHeight() const { return widgets::titleMediumHeight(*measure_); }
  double titleSmallHeight() const { return widgets::titleSmallHeight(*measure_); }
  QFont bodyMedium() const { return scaledFont(*measure_, textTheme().bodyMedium); }
  QFont bodySmall() const { return scaledFont(*measure_, textTheme().bodySmall); }
  QFont labelSmall() const { return scaledFont(*measure_, textTheme().labelSmall); }
  QFont titleMedium() const { return scaledFont(*measure_, textTheme().titleMedium); }
  QFont titleSmall() const { return scaledFont(*measure_, textTheme().titleSmall); }
  double log10Factor() const { return widgets::log10Factor; }

  Q_INVOKABLE double applyTextScale(double length) const;
  Q_INVOKABLE double applyTextScaleDown(int length) const;
  Q_INVOKABLE QColor darken(const QColor& colour, double amount = 10) const;
  // widgets:: is needed here: the member hides the free function of the same name and would call
  // itself.
  Q_INVOKABLE QColor opacity80(const QColor& colour) const { return widgets::opacity80(colour); }
  Q_INVOKABLE QColor opacity6(const QColor& colour) const { return widgets::opacity6(colour); }
  Q_INVOKABLE QColor opacity38(const QColor& colour) const { return widgets::opacity38(colour); }

 signals:
  // Emitted after the caches are replaced; a setter call that changes nothing does not emit it.
  void rebuilt();

 private:
  // Taken from the measuring cache's own context rather than holder_'s, so fonts and line heights
  // start from the same styles.
  const TextTheme& textTheme() const { return textThemeOf(measure_->context); }
  // context is by value because setTextScale passes the holder's own context, which the build is
  // about to replace.
  void rebuild(ThemeContext context, double textScale);
  // edit gets a copy of the scheme and runs before the call returns, so lambdas may capture by
  // reference.
  void changeScheme(const std::function<void(ColorScheme&)>& edit);

  AppThemeHolder ownHolder_;
  MeasureCache ownMeasure_;
  // This and measure_ point either both at the own pair or both into GlobalState, and own nothing.
  AppThemeHolder* holder_;
  MeasureCache* measure_;
};

}  // namespace tarvix::widgets
