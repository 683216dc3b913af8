/*
 * Exposes provider state, the window and the message list to QML through three QObjects. RootState
 * caches the sign-in flag, the locale name and the platform scale, and reads its other values from
 * the container when QML asks, so the listeners for those only emit a change signal. The title bar
 * object keeps two flags that it refreshes from the window after a toggle. The overlay model shows
 * a copy of the list its message manager hands to take().
 */
#include "shell/root_state.hpp"

#include "foundation/logging.hpp"
#include "l10n/l10n_delegate.hpp"
#include "l10n/message_lookup.hpp"
#include "settings/theme_qml.hpp"
#include "state/layout.hpp"
#include "state/settings_notifiers.hpp"

#include <algorithm>
#include <cmath>

namespace tarvix::shell {

namespace f = foundation;

// Missing, NaN, infinite, zero and negative scales count as 1.0. The check has to come before the
// clamp, since NaN compares false with both bounds and would pass through. Otherwise 0.9 gives
// 1.0, 1.05 stays and 2.0 gives 1.1.
double limitedPlatformTextScale(std::optional<double> platform) {
  if (!platform || !std::isfinite(*platform) || *platform <= 0) return 1.0;
  return std::clamp(*platform, 1.0, 1.1);
}

// ---- Root ----

RootState::RootState(state::Container& c, RootServices services, QObject* parent)
    : QObject(parent), c_(c), services_(std::move(services)) {
  // The flag gets its value before the listener is set up, so the listener has something to
  // compare the next token with.
  auto token = c_.read(state::authTokenProvider);
  signedIn_ = token && !token->empty();
  tokenSub_ = c_.listen(state::authTokenProvider,
                        state::Listener<std::optional<std::string>>(
                            [this](const auto&, const std::optional<std::string>& next) {
                              // An empty token counts as signed out, like none. Replacing one
                              // non-empty token with another leaves the flag alone and emits
                              // nothing, so the home shell is not disturbed.
                              bool in = next && !next->empty();
                              if (in == signedIn_) return;
                              signedIn_ = in;
                              emit signedInChanged();
                            }));
  // Takes the name of the locale that is loaded already; loading one is left to takeLocale, so
  // generation stays 0 until the first change.
  localeName_ = QString::fromStdString(l10n::currentLocaleName());
  auto locale = state::appSettingProvider.select([](const f::AppSettingProps& p) { return p.locale; });
  localeSub_ = c_.listen(locale, state::Listener<std::optional<std::string>>(
                                     [this](const auto&, const std::optional<std::string>& next) { takeLocale(next); }));
  // textScale() depends on this setting and on platform_, so both this listener and
  // setPlatformTextScale emit the same signal.
  auto own = state::themeSettingProvider.select([](const f::ThemeProps& p) { return p.textScale; });
  scaleSub_ = c_.listen(own, state::Listener<f::TextScale>([this](const auto&, const f::TextScale&) {
                          emit textScaleChanged();
                        }));
  auto primary = state::themeSettingProvider.select([](const f::ThemeProps& p) { return p.primaryColor; });
  primarySub_ = c_.listen(primary, state::Listener<std::optional<std::int64_t>>(
                                       [this](const auto&, const auto&) { emit primaryColorChanged(); }));
  auto mode = state::themeSettingProvider.select([](const f::ThemeProps& p) { return p.themeMode; });
  modeSub_ = c_.listen(mode, state::Listener<f::ThemeMode>([this](const auto&, const auto&) { emit themeModeChanged(); }));
  overlaySub_ = c_.listen(state::overlayTopOffsetProvider,
                          state::Listener<double>([this](const auto&, double) { emit overlayTopOffsetChanged(); }));
}

QColor RootState::primaryColor() const {
  const auto stored = c_.read(state::themeSettingProvider).primaryColor;
  if (!stored) return QColor(41, 121, 255);
  // Stored as ARGB; the gradient takes the colour opaque.
  QColor c = QColor::fromRgba(static_cast<QRgb>(*stored));
  // fromRgba keeps the stored alpha, so 0x802979FF would come out half transparent; with alpha at
  // 255 it is plain (41, 121, 255).
  c.setAlpha(255);
  return c;
}

double RootState::overlayTopOffset() const { return c_.read(state::overlayTopOffsetProvider); }

// The order matters: the locale is loaded first, then its name is read back and generation_
// raised, and the signal comes last, because both properties notify through it and QML reads them
// on it. The name comes from l10n and not from the setting, which may be none.
void RootState::takeLocale(const std::optional<std::string>& stored) {
  // None follows the system's language.
  l10n::loadAtStartup(stored);
  localeName_ = QString::fromStdString(l10n::currentLocaleName());
  ++generation_;
  f::appLog("locale: " + localeName_.toStdString());
  emit localeChanged();
}

// Computed at each read from the stored setting and the limited platform scale, so there is no
// cached result to keep in step.
double RootState::textScale() const {
  return settings::appTextScale(c_.read(state::themeSettingProvider).textScale, platform_);
}

QString RootState::themeMode() const {
  return QString::fromUtf8(f::enumName(c_.read(state::themeSettingProvider).themeMode).data());
}

// Compares after limiting, so going from 1.3 to 1.5 changes nothing: both become 1.1 and no signal
// is sent.
void RootState::setPlatformTextScale(double scale) {
  double next = limitedPlatformTextScale(scale);
  if (next == platform_) return;
  platform_ = next;
  emit textScaleChanged();
}

void RootState::windowResized(double width, double height) {
  // Written as "not greater than zero" so that NaN is refused along with zero and negative sizes;
  // a test for "<= 0" would let NaN into the stored settings.
  if (!(width > 0) || !(height > 0)) return;
  c_.notifier(state::windowSettingProvider).updateState([&](f::WindowProps p) {
    p.width = width;
    p.height = height;
    return p;
  });
}

void RootState::pointerHovered() {
  if (services_.resumeRendering) services_.resumeRendering();
}

// ---- Title bar ----

WindowTitleBarState::WindowTitleBarState(QWindow* window, QSize normalSize, std::function<void()> onWindowClose,
                                         QObject* parent)
    : QObject(parent), window_(window), normal_(normalSize), onWindowClose_(std::move(onWindowClose)) {
  // Written straight to the fields and not through the setters: nobody can be connected to the
  // signals during construction.
  maximized_ = windowMaximized();
  alwaysOnTop_ = windowOnTop();
}

// window_ is a QPointer and turns null when the window is destroyed; this and windowOnTop then
// answer false.
bool WindowTitleBarState::windowMaximized() const {
  return window_ && (window_->windowStates() & Qt::WindowMaximized);
}
bool WindowTitleBarState::windowOnTop() const {
  return window_ && window_->flags().testFlag(Qt::WindowStaysOnTopHint);
}

// Emits only on a real change, so a toggle can pass in whatever it reads back from the window
// without checking first.
void WindowTitleBarState::setMaximized(bool v) {
  if (v == maximized_) return;
  maximized_ = v;
  emit maximizedChanged();
}
void WindowTitleBarState::setOnTop(bool v) {
  if (v == alwaysOnTop_) return;
  alwaysOnTop_ = v;
  emit alwaysOnTopChanged();
}

// The branch follows the window's present state and not the cached flag, which is stale if the
// window manager maximised or restored the window by itself.
void WindowTitleBarState::toggleMaximize() {
  if (!window_) return;
  if (windowMaximized()) {
    window_->showNormal();
    // Equal minimum and maximum sizes are what fix the window's size. An invalid QSize, such as a
    // default one, skips this and leaves the limits as they are.
    if (normal_.isValid()) {
      window_->setMinimumSize(normal_);
      window_->setMaximumSize(normal_);
      window_->resize(normal_);
    }
  } else {
    // A window of fixed size cannot be maximised by the window manager.
    window_->setMaximumSize(QSize((1 << 24) - 1, (1 << 24) - 1));
    window_->showMaximized();
  }
  // Reads the state back instead of inverting the flag, so QML is told what the window reports.
  setMaximized(windowMaximized());
}

void WindowTitleBarState::toggleAlwaysOnTop() {
  if (!window_) return;
  window_->setFlag(Qt::WindowStaysOnTopHint, !windowOnTop());
  // Changing the flags of a shown window may unmap it on some platforms.
  if (!window_->isVisible()) window_->show();
  setOnTop(windowOnTop());
}

void WindowTitleBarState::minimize() {
  if (window_) window_->showMinimized();
}

void WindowTitleBarState::startMove() {
  if (!window_ || (window_->windowStates() & Qt::WindowFullScreen)) return;
  window_->startSystemMove();
}

void WindowTitleBarState::close() {
  if (onWindowClose_) onWindowClose_();
}

// ---- Message overlay ----

MessageOverlayModel::MessageOverlayModel(state::Scheduler& scheduler, widgets::GlobalState* global, QObject* parent)
    : QAbstractListModel(parent), global_(global) {
  // The callback captures this, so the manager must not outlive the model or the list it fills.
  manager_ = std::make_unique<widgets::MessageManager>(
      scheduler, [this](const std::vector<widgets::CommonMessage>& shown) { take(shown); });
  if (global_) global_->messageArea = [this] { return manager_.get(); };
}

MessageOverlayModel::~MessageOverlayModel() {
  // The stored function captures this as well. It is emptied before the manager goes, so that
  // GlobalState cannot call into a destroyed model.
  if (global_) global_->messageArea = {};
  // Its release cancels the removal timers; nothing is told any more.
  manager_.reset();
}

// Replaces the whole list under a model reset instead of working out row changes. countChanged is
// sent even when the count is the same, because lastText, lastId and lastActionLabel notify
// through it too: one message replaced by another keeps the count at 1 but changes all three.
void MessageOverlayModel::take(const std::vector<widgets::CommonMessage>& shown) {
  beginResetModel();
  shown_ = shown;
  endResetModel();
  emit countChanged();
}

int MessageOverlayModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant MessageOverlayModel::data(const QModelIndex& index, int role) const {
  // Refuses invalid, out-of-range and child indexes and those of another model, which keeps the
  // row lookup below within bounds.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& m = shown_[std::size_t(index.row())];
  switch (role) {
    case IdRole:
      return QString::fromStdString(m.id);
    case Qt::DisplayRole:
    case TextRole:
      return QString::fromStdString(m.text);
    case ActionLabelRole:
      // A message without an action gives an empty string, not an invalid variant, so a delegate
      // can bind to the label directly.
      return m.actionState ? QString::fromStdString(m.actionState->label) : QString();
    default:
      return {};
  }
}

// Replaces the base class's names, so QML sees these three only; Qt::DisplayRole in data() serves
// callers that ask by role number.
QHash<int, QByteArray> MessageOverlayModel::roleNames() const {
  return {{IdRole, "messageId"}, {TextRole, "text"}, {ActionLabelRole, "actionLabel"}};
}

QString MessageOverlayModel::lastText() const {
  return shown_.empty() ? QString() : QString::fromStdString(shown_.back().text);
}
QString MessageOverlayModel::lastId() const {
  return shown_.empty() ? QString() : QString::fromStdString(shown_.back().id);
}
QString MessageOverlayModel::lastActionLabel() const {
  return shown_.empty() || !shown_.back().actionState ? QString()
                                                       : QString::fromStdString(shown_.back().actionState->label);
}

void MessageOverlayModel::dismiss(const QString& id) { manager_->dismissMessage(id.toStdString()); }

void MessageOverlayModel::pressAction(const QString& id) {
  // Copied out before the message is dismissed: dismissing can lead to take(), which replaces
  // shown_ and destroys the function held there. An id that is not shown, or has no action, leaves
  // this empty and nothing is run.
  std::function<void()> callback;
  for (const auto& m : shown_)
    if (m.id == id.toStdString() && m.actionState) callback = m.actionState->onPressed;
  manager_->dismissMessage(id.toStdString());
  if (callback) callback();
}

}  // namespace tarvix::shell
