/*
 * Gives QML one object through which the theme is read and changed. The scheme setters go through
 * changeScheme, which edits a copy and drops an edit that changes nothing; setTextScale makes its
 * own check. Both end in rebuild, which replaces the caches first and emits rebuilt afterwards, so
 * bindings read the new values.
 */
#include "widgets/theme_qml.hpp"

#include "widgets/global_state.hpp"

namespace tarvix::widgets {

namespace {
std::optional<QColor> noneWhenInvalid(const QColor& c) {
  if (!c.isValid()) return std::nullopt;
  return c;
}
}  // namespace

AppTheme::AppTheme(QObject* parent) : QObject(parent), holder_(&ownHolder_), measure_(&ownMeasure_) {
  // Looked up this once: a GlobalState made later is not picked up, and one found here has to
  // outlive this object's use of it.
  if (GlobalState* g = GlobalState::existing()) {
    holder_ = &g->themeHolder;
    measure_ = &g->measureCache;
  }
}

void AppTheme::rebuild(ThemeContext context, double textScale) {
  rebuildThemeCaches(*holder_, *measure_, std::move(context), textScale);
  emit rebuilt();
}

void AppTheme::setTextScale(double s) {
  // !(s > 0) also catches NaN, which s <= 0 would let through.
  if (s == holder_->textScale || !(s > 0)) return;
  rebuild(holder_->context, s);
}


void AppTheme::changeScheme(const std::function<void(ColorScheme&)>& edit) {
  ThemeContext c = holder_->context;
  edit(c.colorScheme);
  if (c.colorScheme == holder_->context.colorScheme) return;
  rebuild(std::move(c), holder_->textScale);
}

void AppTheme::setDark(bool v) {
  changeScheme([&](ColorScheme& s) { s.dark = v; });
}
void AppTheme::setPrimary(const QColor& v) {
  if (v.isValid()) changeScheme([&](ColorScheme& s) { s.primary = v; });
}
void AppTheme::setSecondary(const QColor& v) {
  if (v.isValid()) changeScheme([&](ColorScheme& s) { s.secondary = v; });
}
void AppTheme::setPrimaryContainer(const QColor& v) {
  changeScheme([&](ColorScheme& s) { s.primaryContainer = noneWhenInvalid(v); });
}
void AppTheme::setSecondaryContainer(const QColor& v) {
  changeScheme([&](ColorScheme& s) { s.secondaryContainer = noneWhenInvalid(v); });
}

double AppTheme::applyTextScale(double length) const { return widgets::applyTextScale(length, holder_->textScale); }
double AppTheme::applyTextScaleDown(int length) const {
  return widgets::applyTextScaleDown(length, holder_->textScale);
}
// Without widgets:: this would call itself without end.
QColor AppTheme::darken(const QColor& colour, double amount) const { return widgets::darken(colour, amount); }

}  // namespace tarvix::widgets
