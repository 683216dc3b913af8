#include "shell/live_state.hpp"

#include "shell/hid_keys.hpp"
#include "state/group_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <QtGui/QKeyEvent>

#include <utility>

namespace tarvix::shell {

using foundation::FunctionTag;

namespace {
constexpr std::chrono::milliseconds kListThrottle{300};

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// ---- Proxies ----

ProxiesPageState::ProxiesPageState(state::Container& c, QObject* parent) : QObject(parent) {
  auto nonEmpty = state::providersProvider.select(
      [](const std::vector<foundation::ExternalProvider>& list) { return !list.empty(); });
  providersSub_ = c.listen(nonEmpty, state::Listener<bool>([this](const auto&, bool next) {
    if (next == hasProviders_) return;
    hasProviders_ = next;
    ++redraws_;
    emit redraw();
  }), true);
  auto tabs = state::proxiesStyleSettingProvider.select(
      [](const foundation::ProxiesStyleProps& p) { return p.type == foundation::ProxiesType::tab; });
  styleSub_ = c.listen(tabs, state::Listener<bool>([this](const auto&, bool next) {
    if (next == isTab_) return;
    isTab_ = next;
    ++redraws_;
    emit redraw();
  }), true);
  auto shown = state::currentPageLabelProvider.select(
      [](foundation::PageLabel l) { return l == foundation::PageLabel::proxies; });
  pageSub_ = c.listen(shown, state::Listener<bool>([this](const auto&, bool next) {
    if (!next) setSearchText({});
  }));
}

void ProxiesPageState::setSearchText(const QString& text) {
  if (text == search_) return;
  search_ = text;
  emit searchTextChanged();
}

// ---- Group tabs ----

ProxyGroupTabs::ProxyGroupTabs(state::Container& c, GroupTabServices services, AfterFrame afterFrame)
    : services_(std::move(services)), afterFrame_(std::move(afterFrame)) {
  using Pair = foundation::VM2<std::vector<std::string>, std::optional<std::string>>;
  sub_ = c.listen(state::proxiesTabControllerStateProvider, state::Listener<Pair>([this](const std::optional<Pair>& prev, const Pair& next) {
    if (prev && foundation::deepEqual(*prev, next)) return;
    if (names_ && *names_ == next.a) return;
    rebuild(next.a, next.b);
  }), true);
}

ProxyGroupTabs::~ProxyGroupTabs() = default;

void ProxyGroupTabs::rebuild(const std::vector<std::string>& names, const std::optional<std::string>& current) {
  names_ = names;
  controller_.reset();
  if (names.empty()) return;
  int index = 0;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (current && names[i] == *current) index = int(i);
  controller_ = TabController{int(names.size()), index};
  ++builds_;
  std::weak_ptr<bool> alive = alive_;
  afterFrame_([this, alive, index] {
    if (!alive.expired()) storeCurrent(index);
  });
}

void ProxyGroupTabs::selectTab(int index) {
  if (!controller_ || index < 0 || index >= controller_->length || index == controller_->index) return;
  controller_->index = index;
  std::weak_ptr<bool> alive = alive_;
  afterFrame_([this, alive] {
    if (!alive.expired() && controller_) storeCurrent(controller_->index);
  });
}

void ProxyGroupTabs::storeCurrent(int index) {
  if (!services_.readCurrentGroups || !services_.updateCurrentGroupName) return;
  auto groups = services_.readCurrentGroups();
  if (index >= 0 && std::size_t(index) < groups.size()) services_.updateCurrentGroupName(groups[std::size_t(index)]);
}

// ---- Start button ----

StartButtonState::StartButtonState(state::Container& c, AfterFrame afterFrame, QObject* parent)
    : QObject(parent), afterFrame_(std::move(afterFrame)) {
  started_ = c.read(state::isStartProvider);
  initial_ = started_ ? 1.0 : 0.0;
  sub_ = c.listen(state::isStartProvider, state::Listener<bool>([this](const auto&, bool next) {
    if (next == started_) return;
    started_ = next;
    std::weak_ptr<bool> alive = alive_;
    afterFrame_([this, alive] {
      if (!alive.expired()) emit startedChanged();
    });
  }), true);
}

// ---- Hotkey recorder ----

HotkeyRecorder::HotkeyRecorder(foundation::HotKeyAction start, QObject* parent)
    : QObject(parent), value_(std::move(start)) {}

bool HotkeyRecorder::eventFilter(QObject*, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (event->type() == QEvent::KeyRelease) {
    if (!key->isAutoRepeat()) held_.remove(key->key());
    return false;
  }
  held_.insert(key->key());
  const int own = key->key();
  const Qt::KeyboardModifiers mods = key->modifiers();
  using foundation::KeyboardModifier;
  foundation::OrderedSet<KeyboardModifier> set;
  auto heldBy = [&](Qt::KeyboardModifier flag, int modifierKey) {
    return own != modifierKey && (mods.testFlag(flag) || held_.contains(modifierKey));
  };
  if (heldBy(Qt::AltModifier, Qt::Key_Alt)) set.insert(KeyboardModifier::alt);
  if (own != Qt::Key_CapsLock && held_.contains(Qt::Key_CapsLock)) set.insert(KeyboardModifier::capsLock);
  if (heldBy(Qt::ControlModifier, Qt::Key_Control)) set.insert(KeyboardModifier::control);
  if (heldBy(Qt::MetaModifier, Qt::Key_Meta)) set.insert(KeyboardModifier::meta);
  if (heldBy(Qt::ShiftModifier, Qt::Key_Shift)) set.insert(KeyboardModifier::shift);
  auto usage = usageOfQtKey(own, mods.testFlag(Qt::KeypadModifier));
  value_.key = usage ? std::optional<std::int64_t>(*usage) : std::nullopt;
  value_.modifiers = std::move(set);
  emit valueChanged();
  return false;
}

}  // namespace tarvix::shell
