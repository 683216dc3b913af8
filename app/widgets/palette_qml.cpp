#include "widgets/palette_qml.hpp"

#include "widgets/theme_qml.hpp"

#include <QtQml/QQmlEngine>

namespace tarvix::widgets {

WidgetPalette::WidgetPalette(AppTheme* theme, QObject* parent) : QObject(parent), theme_(theme) {
  if (theme) connect(theme, &AppTheme::rebuilt, this, &WidgetPalette::changed);
}

// Over the engine's own AppTheme, so a theme change there reaches it.
WidgetPalette* WidgetPalette::create(QQmlEngine* engine, QJSEngine*) {
  const int id = qmlTypeId("Tarvix.Widgets", 1, 0, "AppTheme");
  return new WidgetPalette(engine->singletonInstance<AppTheme*>(id));
}

bool WidgetPalette::dark() const { return theme_ && theme_->dark(); }

QColor WidgetPalette::primary() const { return theme_ ? theme_->primary() : QColor(0x29, 0x79, 0xff); }

}  // namespace tarvix::widgets
