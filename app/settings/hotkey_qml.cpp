/*
 * Lists the hotkey actions with their bindings and records a new binding in a dialog. The list
 * model caches one binding per action and refreshes it through a listener. The record model starts
 * from the stored binding, lets an event filter on the dialog's item update it, and saves it on
 * `confirm` once the checks pass. While that item is showing, a recording flag in the container is
 * set; hiding the item or destroying the model clears it.
 */
#include "settings/hotkey_qml.hpp"

#include "foundation/hid_keys.hpp"
#include "foundation/qtext.hpp"
#include "l10n/l10n_delegate.hpp"
#include "settings/settings_qml.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"
#include "widgets/hotkey_recorder.hpp"

#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

namespace tarvix::settings {

namespace f = foundation;

namespace {

// Sets the row order; row i of the list model always belongs to entry i here.
constexpr f::HotAction kActions[] = {f::HotAction::start, f::HotAction::view, f::HotAction::mode,
                                     f::HotAction::proxy, f::HotAction::tun};

using foundation::qs;

// An action missing from the list yields a binding with no key, so callers need no separate case
// for it.
f::HotKeyAction bindingOf(const std::vector<f::HotKeyAction>& list, f::HotAction action) {
  for (const auto& h : list)
    if (h.action == action) return h;
  return f::HotKeyAction{.action = action, .key = std::nullopt, .modifiers = {}};
}

}  // namespace

// A usable binding needs a key and at least one modifier, and this is tested first. Stored
// bindings without a key therefore never match in the conflict scan, which looks at all stored
// bindings whatever their action.
HotkeyConfirm checkHotkeyConfirm(const std::vector<f::HotKeyAction>& stored, const f::HotKeyAction& recorded) {
  if (!recorded.key || recorded.modifiers.empty()) return HotkeyConfirm::inputCorrectHotkey;
  for (const auto& h : stored)
    if (h.key == recorded.key && h.modifiers == recorded.modifiers) return HotkeyConfirm::hotkeyConflict;
  return HotkeyConfirm::store;
}

// Replaces the action's entry where it stands, keeping the list order, or appends it if there is
// none. It works on its own copy, so the caller's list is untouched.
std::vector<f::HotKeyAction> withHotKeyAction(std::vector<f::HotKeyAction> list, const f::HotKeyAction& binding) {
  for (auto& h : list)
    if (h.action == binding.action) {
      h = binding;
      return list;
    }
  list.push_back(binding);
  return list;
}

// The new list is built from the one the notifier passes in, so bindings of other actions are
// carried over.
void saveHotKeyAction(state::Container& c, const f::HotKeyAction& binding) {
  c.notifier(state::hotKeyActionsProvider).updateState([&binding](const std::vector<f::HotKeyAction>& list) {
    return withHotKeyAction(list, binding);
  });
}

// The message key is built from the enum name, so a new action needs an "action_" message to
// match.
QString hotActionLabel(f::HotAction action) {
  return l10n::appL10n().message(QStringLiteral("action_") + qs(f::enumName(action)));
}

// ---- Rows ----

HotkeyListModel::HotkeyListModel(QObject* parent) : QAbstractListModel(parent) {
  c_ = SettingsHub::instance().container;
  attach();
}

HotkeyListModel::HotkeyListModel(state::Container& c, QObject* parent) : QAbstractListModel(parent), c_(&c) {
  attach();
}

void HotkeyListModel::attach() {
  // Rows are filled with unbound actions first, so the list has its full length even without a
  // container.
  for (f::HotAction a : kActions) rows_.push_back(f::HotKeyAction{.action = a, .key = std::nullopt, .modifiers = {}});
  if (!c_) return;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    rows_[i] = c_->read(state::getHotKeyActionProvider(kActions[i]));
    // A row is told only of its own binding.
    subs_.push_back(c_->listen(state::getHotKeyActionProvider(kActions[i]),
                               state::Listener<f::HotKeyAction>([this, i](const auto&, const f::HotKeyAction& next) {
                                 // The cache is updated before the signal, because views read
                                 // `data` in response. The captured index stays valid as rows are
                                 // not added after this method.
                                 rows_[i] = next;
                                 emit dataChanged(index(int(i)), index(int(i)), {SubtitleRole});
                               })));
  }
}

int HotkeyListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant HotkeyListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& b = rows_[std::size_t(index.row())];
  switch (role) {
    case ActionRole: return qs(f::enumName(b.action));
    case Qt::DisplayRole:
    case TitleRole: return hotActionLabel(b.action);
    case SubtitleRole: return QString::fromStdString(f::hotKeyText(b, l10n::appL10n().message(QStringLiteral("noHotKey")).toStdString()));
  }
  return {};
}

QHash<int, QByteArray> HotkeyListModel::roleNames() const {
  return {{ActionRole, "action"}, {TitleRole, "title"}, {SubtitleRole, "subtitle"}};
}

// ---- Record dialog ----

HotkeyRecordModel::HotkeyRecordModel(QObject* parent) : QObject(parent) { c_ = SettingsHub::instance().container; }

HotkeyRecordModel::HotkeyRecordModel(state::Container& c, QObject* parent) : QObject(parent), c_(&c) {}

HotkeyRecordModel::~HotkeyRecordModel() {
  // The filter has to come off before the recorder is destroyed along with the model.
  if (item_ && recorder_) item_->removeEventFilter(recorder_.get());
  setRecording(false);
}

void HotkeyRecordModel::setRecording(bool on) {
  // Repeated calls with the same state write nothing, so visibility and window signals may both
  // fire, and the destructor may call this without having recorded.
  if (on == recording_ || !c_) return;
  recording_ = on;
  c_->notifier(state::hotkeyRecordingProvider).setState(on);
}

QString HotkeyRecordModel::action() const { return qs(f::enumName(recorded_.action)); }

// An unknown name is ignored and the current action stays.
void HotkeyRecordModel::setAction(const QString& name) {
  const auto a = f::enumFromName<f::HotAction>(name.toStdString());
  if (!a) return;
  take(c_ ? c_->read(state::getHotKeyActionProvider(*a)) : bindingOf({}, *a));
  // The recorder is built from the binding it starts with, so it has to be rebuilt after `take`
  // has set the new one.
  if (item_) attach(item_);
  emit actionChanged();
}

QString HotkeyRecordModel::title() const { return hotActionLabel(recorded_.action); }
bool HotkeyRecordModel::hasKey() const { return recorded_.key.has_value(); }

QStringList HotkeyRecordModel::modifierLabels() const {
  QStringList out;
  for (f::KeyboardModifier m : recorded_.modifiers) out.push_back(qs(f::modifierLabel(m)));
  return out;
}

QString HotkeyRecordModel::keyLabel() const { return recorded_.key ? qs(f::hotKeyLabelOf(*recorded_.key)) : QString(); }

QString HotkeyRecordModel::text() const {
  return QString::fromStdString(f::hotKeyText(recorded_, l10n::appL10n().message(QStringLiteral("noHotKey")).toStdString()));
}

void HotkeyRecordModel::take(const f::HotKeyAction& next) {
  recorded_ = next;
  emit recordedChanged();
}

void HotkeyRecordModel::attach(QQuickItem* item) {
  // The old filter is removed first, since replacing the recorder below destroys it. A null item
  // detaches and ends the recording.
  if (item_ && recorder_) item_->removeEventFilter(recorder_.get());
  item_ = item;
  recorder_ = std::make_unique<widgets::HotkeyRecorder>(recorded_);
  QObject::connect(recorder_.get(), &widgets::HotkeyRecorder::valueChanged, this,
                   [this] { take(recorder_->value()); });
  if (item) item->installEventFilter(recorder_.get());
  // The global grabs let go while the dialog shows (the host takes them
  // again once it is hidden or out of the window: a closed dialog's
  // content may live on, parentless, and counts as visible then).
  auto shown = [this] { setRecording(item_ && item_->isVisible() && item_->window()); };
  // Called once directly, because an item that is already visible sends no signal.
  shown();
  if (item) {
    QObject::connect(item, &QQuickItem::visibleChanged, this, shown);
    QObject::connect(item, &QQuickItem::windowChanged, this, shown);
  }
}

// An empty result means the dialog has nothing to complain about; otherwise it is the message to
// show, and nothing is saved.
QString HotkeyRecordModel::confirm() {
  if (!c_) return {};
  auto& t = l10n::appL10n();
  switch (checkHotkeyConfirm(c_->read(state::hotKeyActionsProvider), recorded_)) {
    case HotkeyConfirm::inputCorrectHotkey: return t.message(QStringLiteral("inputCorrectHotkey"));
    case HotkeyConfirm::hotkeyConflict: return t.message(QStringLiteral("hotkeyConflict"));
    case HotkeyConfirm::store: break;
  }
  saveHotKeyAction(*c_, recorded_);
  return {};
}

void HotkeyRecordModel::remove() {
  if (!c_) return;
  // The action keeps an entry with no key instead of being erased from the list. This skips
  // `checkHotkeyConfirm`, which would refuse a binding without a key.
  saveHotKeyAction(*c_, f::HotKeyAction{.action = recorded_.action, .key = std::nullopt, .modifiers = {}});
}

}  // namespace tarvix::settings
