/*
 * Connects the global rules page and the scripts page to the state container. Each controller
 * listens to a list provider and to a selection provider under its own key, and copies what
 * arrives into a list model for the view. User actions go the other way, to the notifiers, and the
 * lists change when the listeners report back. Ids cross into QML as decimal text and are parsed
 * again on return. Saving and leaving the script editor are handed to functions held by
 * SettingsHub, which may be unset.
 */
#include "core/coro.hpp"
#include "foundation/helpers.hpp"
#include "foundation/logging.hpp"
#include "foundation/paths.hpp"
#include "pages/actions/page_actions.hpp"
#include "profiles/override_script.hpp"
#include "settings/rules_scripts_qml.hpp"
#include "settings/settings_qml.hpp"
#include "state/families.hpp"
#include "state/rule_notifiers.hpp"

#include <QtCore/QPointer>
#include <QtQml/QJSEngine>

#include <algorithm>
#include <charconv>

namespace tarvix::settings {

namespace f = foundation;

namespace {

// The whole text has to be a number that fits 64 bits: "12" is accepted, while "", "12a", " 12"
// and "+12" are not, because from_chars skips no spaces and takes no plus sign.
std::optional<std::int64_t> idOfText(const QString& text) {
  const std::string s = text.toStdString();
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keys that are not numbers are dropped without notice.
std::set<std::int64_t> idsOfKeys(const state::ItemKeys& keys) {
  std::set<std::int64_t> ids;
  for (const auto& k : keys)
    if (auto id = idOfText(QString::fromStdString(k))) ids.insert(*id);
  return ids;
}

// The editor page as an action sees it: there while the object lives, and
// closed with the text it saved.
pages::actions::PageContext editorContext(QObject* editor, QString text) {
  // The QPointer turns null when the editor is destroyed, so both functions stay callable after
  // the page has gone.
  QPointer<QObject> page(editor);
  return {.mounted = [page] { return !page.isNull(); },
          .close = [page, text] {
            // Calls the page's close function by name. The argument is wrapped in a QVariant
            // because that is the parameter type of an untyped QML function.
            if (page) QMetaObject::invokeMethod(page, "close", Q_ARG(QVariant, QVariant(text)));
          }};
}

}  // namespace

// ---- GlobalRulesModel ----

int GlobalRulesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rules_.size());
}

QVariant GlobalRulesModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& r = rules_[static_cast<std::size_t>(index.row())];
  switch (role) {
    // Text keeps all 64 bits; a JavaScript number is exact only up to 2^53.
    case RuleIdRole: return QString::number(r.id);
    case Qt::DisplayRole:
    case ValueRole: return QString::fromStdString(r.value);
    case OrderRole: return r.order ? QString::fromStdString(*r.order) : QString();
    case SelectedRole: return selected_.count(r.id) != 0;
    default: return {};
  }
}

QHash<int, QByteArray> GlobalRulesModel::roleNames() const {
  return {{RuleIdRole, "ruleId"}, {ValueRole, "value"}, {OrderRole, "order"}, {SelectedRole, "selected"}};
}

// Picks the gentlest update that fits: changed rows in place when the ids and their order are the
// same, a row move when one rule changed position, and a full reset otherwise. The first two let a
// view keep its items and scroll position.
void GlobalRulesModel::setRules(std::vector<f::Rule> next) {
  const int before = count();
  const auto sameIds = [](const std::vector<f::Rule>& a, const std::vector<f::Rule>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const f::Rule& x, const f::Rule& y) { return x.id == y.id; });
  };
  if (sameIds(rules_, next)) {
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (next[i] == rules_[i]) continue;
      rules_[i] = next[i];
      emit dataChanged(index(int(i)), index(int(i)), {ValueRole, OrderRole});
    }
    return;
  }
  // One row taken out and put back elsewhere: a row move.
  if (next.size() == rules_.size() && !next.empty()) {
    // lo and hi close in on the first and last rows whose ids differ. The ids are known to differ
    // somewhere, so lo stays inside the list.
    std::size_t lo = 0;
    while (lo < next.size() && next[lo].id == rules_[lo].id) ++lo;
    std::size_t hi = next.size() - 1;
    while (hi > lo && next[hi].id == rules_[hi].id) --hi;
    auto moved = rules_;
    bool oneMove = false;
    int from = 0, to = 0;
    if (rules_[lo].id == next[hi].id) {  // moved down from lo to hi
      // From A B C D to A C D B, lo is 1 and hi is 3: the rotation carries B behind D.
      std::rotate(moved.begin() + long(lo), moved.begin() + long(lo) + 1, moved.begin() + long(hi) + 1);
      // Matching ends do not prove a single move, so the rows in between are compared as well.
      oneMove = sameIds(moved, next);
      // beginMoveRows() names the row to insert before, in the old numbering, hence one past hi
      // when moving down.
      from = int(lo), to = int(hi) + 1;
    }
    if (!oneMove && rules_[hi].id == next[lo].id) {  // moved up from hi to lo
      // Starts from the current rows again, because the attempt above may already have rotated the
      // copy. From A B C D to A D B C, the last row moves from 3 to 1.
      moved = rules_;
      std::rotate(moved.begin() + long(lo), moved.begin() + long(hi), moved.begin() + long(hi) + 1);
      oneMove = sameIds(moved, next);
      from = int(hi), to = int(lo);
    }
    if (oneMove) {
      // Has to come before rules_ changes, and endMoveRows() after it, or the view's row
      // bookkeeping would no longer match the model.
      beginMoveRows({}, from, from, {}, to);
      rules_ = std::move(moved);
      endMoveRows();
      // The ids now agree in order, so this second pass takes the in-place branch and does not
      // recurse further.
      setRules(std::move(next));  // the moved row's new key, if any
      return;
    }
  }
  beginResetModel();
  rules_ = std::move(next);
  endResetModel();
  // The earlier exits keep the number of rows, so the count can change only through the reset.
  if (before != count()) emit countChanged();
}

void GlobalRulesModel::setSelected(std::set<std::int64_t> ids) {
  if (ids == selected_) return;
  std::set<std::int64_t> changed;
  // Yields the ids found in exactly one of the two sets: going from {1, 2} to {2, 3} gives 1 and
  // 3, the rows whose mark flips. It needs sorted input, which std::set provides.
  std::set_symmetric_difference(ids.begin(), ids.end(), selected_.begin(), selected_.end(),
                                std::inserter(changed, changed.end()));
  // Stored before the signals, since data() answers SelectedRole from this set.
  selected_ = std::move(ids);
  for (std::size_t i = 0; i < rules_.size(); ++i)
    if (changed.count(rules_[i].id)) emit dataChanged(index(int(i)), index(int(i)), {SelectedRole});
}

// ---- GlobalRulesController ----

GlobalRulesController::GlobalRulesController(QObject* parent)
    : QObject(parent), c_(SettingsHub::instance().container), key_(f::uniqueId()) {
  attach();
}

GlobalRulesController::GlobalRulesController(state::Container& c, QObject* parent)
    : QObject(parent), c_(&c), key_(f::uniqueId()) {
  attach();
}

// The listeners capture this object, so they are dropped before its members are destroyed.
GlobalRulesController::~GlobalRulesController() { subs_.clear(); }

void GlobalRulesController::attach() {
  if (!c_) return;
  using Rules = state::AsyncValue<std::vector<f::Rule>>;
  subs_.push_back(c_->listen(state::globalRulesProvider, state::Listener<Rules>([this](const auto&, const Rules& v) {
                               // A provider state that carries no value is shown as an empty list.
                               // The model is updated first because the selection check below
                               // reads the rows back from it.
                               rules_.setRules(v.value ? *v.value : std::vector<f::Rule>{});
                               // Rules gone from the list leave the selection.
                               std::set<std::int64_t> kept;
                               for (const auto& r : rules_.rules())
                                 if (selected_.count(r.id)) kept.insert(r.id);
                               // Stores only on a real difference, so an ordinary edit of a rule
                               // does not touch the selection provider.
                               if (kept != selected_) storeSelection(kept);
                             }),
                             true));
  subs_.push_back(c_->listen(state::selectedItemsProvider(key_),
                             state::Listener<state::ItemKeys>([this](const auto&, const state::ItemKeys& keys) {
                               takeSelection(idsOfKeys(keys));
                             }),
                             true));
}

// Reached both from the listener and from storeSelection(). The comparison turns the second
// arrival into nothing, so one change gives one selectionChanged.
void GlobalRulesController::takeSelection(const std::set<std::int64_t>& ids) {
  if (ids == selected_) return;
  selected_ = ids;
  rules_.setSelected(selected_);
  emit selectionChanged();
}

void GlobalRulesController::storeSelection(const std::set<std::int64_t>& ids) {
  if (!c_) return;
  state::ItemKeys keys;
  for (auto id : ids) keys.insert(std::to_string(id));
  c_->notifier(state::selectedItemsProvider(key_)).setState(std::move(keys));
  // Brings the local copy up to date at once, so it is current when this returns, whether or not
  // the listener has run by then.
  takeSelection(ids);
}

// Returns the same keys saveRule() reads, so an editor can hand back an altered copy. A row
// outside the list gives an empty map.
QVariantMap GlobalRulesController::ruleAt(int row) const {
  const auto& list = rules_.rules();
  if (row < 0 || row >= static_cast<int>(list.size())) return {};
  const auto& r = list[static_cast<std::size_t>(row)];
  return {{QStringLiteral("id"), QString::number(r.id)},
          {QStringLiteral("value"), QString::fromStdString(r.value)},
          {QStringLiteral("order"), r.order ? QString::fromStdString(*r.order) : QString()}};
}

bool GlobalRulesController::saveRule(const QVariant& given) {
  if (!c_ || !given.canConvert<QVariantMap>()) return false;
  const QVariantMap m = given.toMap();
  auto id = idOfText(m.value(QStringLiteral("id")).toString());
  const QString value = m.value(QStringLiteral("value")).toString();
  // A value of spaces alone is refused, but an accepted value is stored as typed, untrimmed.
  if (!id || value.trimmed().isEmpty()) return false;
  f::Rule r;
  r.id = *id;
  r.value = value.toStdString();
  const QString order = m.value(QStringLiteral("order")).toString();
  // ruleAt() writes a missing order as empty text; this turns it back into a missing one.
  if (!order.isEmpty()) r.order = order.toStdString();
  c_->notifier(state::globalRulesProvider).saveRule(r);
  return true;
}

void GlobalRulesController::toggleSelected(const QString& text) {
  auto id = idOfText(text);
  if (!id) return;
  auto next = selected_;
  // erase() returns the number removed, so 0 means the id was not selected and has to be added.
  if (!next.erase(*id)) next.insert(*id);
  storeSelection(next);
}

void GlobalRulesController::selectAll() {
  std::set<std::int64_t> all;
  for (const auto& r : rules_.rules()) all.insert(r.id);
  // With every rule already selected, the same action clears the selection.
  storeSelection(selected_ == all ? std::set<std::int64_t>{} : all);
}

// Tells the caller whether there was anything to clear.
bool GlobalRulesController::clearSelection() {
  if (selected_.empty()) return false;
  storeSelection({});
  return true;
}

void GlobalRulesController::deleteSelected() {
  if (!c_ || selected_.empty()) return;
  // A copy is needed, as the next line empties selected_ before the ids are used.
  auto ids = selected_;
  storeSelection({});
  c_->notifier(state::globalRulesProvider).deleteRules(ids);
}

bool GlobalRulesController::moveRule(int from, int to) {
  const int n = rules_.count();
  // The target may be one past the last row, the source may not: with three rows, from is 0 to 2
  // and to is 0 to 3.
  if (!c_ || from < 0 || from >= n || to < 0 || to > n) return false;
  auto st = c_->notifier(state::globalRulesProvider).reorder(std::size_t(from), std::size_t(to));
  if (!st) f::appLog("[rules] move: " + st.error().Message(), f::LogLevel::warning);
  return bool(st);
}

// ---- ScriptsListModel ----

int ScriptsListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(scripts_.size());
}

QVariant ScriptsListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& s = scripts_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case ScriptIdRole: return QString::number(s.id);
    case Qt::DisplayRole:
    case LabelRole: return QString::fromStdString(s.label);
    // selected_ is optional, and an empty one equals no id, so no row is marked then.
    case SelectedRole: return selected_ == s.id;
    default: return {};
  }
}

QHash<int, QByteArray> ScriptsListModel::roleNames() const {
  return {{ScriptIdRole, "scriptId"}, {LabelRole, "label"}, {SelectedRole, "selected"}};
}

// Replaces all rows in one reset; the selected id is kept and applies to the new rows too.
void ScriptsListModel::setScripts(std::vector<f::Script> scripts) {
  const int before = count();
  beginResetModel();
  scripts_ = std::move(scripts);
  endResetModel();
  if (before != count()) emit countChanged();
}

void ScriptsListModel::setSelected(std::optional<std::int64_t> id) {
  if (selected_ == id) return;
  selected_ = id;
  // Reports the whole column instead of finding the old and the new row. An empty list has no
  // valid first index, hence the test.
  if (!scripts_.empty()) emit dataChanged(index(0), index(count() - 1), {SelectedRole});
}

// ---- ScriptsPageController ----

ScriptsPageController::ScriptsPageController(QObject* parent)
    : QObject(parent), c_(SettingsHub::instance().container), key_(f::uniqueId()) {
  attach();
}

ScriptsPageController::ScriptsPageController(state::Container& c, QObject* parent)
    : QObject(parent), c_(&c), key_(f::uniqueId()) {
  attach();
}

// The flag is shared with the coroutine started in leaveEditor(). Setting it to false keeps an
// answer that arrives later from being delivered for a page that has gone.
ScriptsPageController::~ScriptsPageController() {
  *alive_ = false;
  subs_.clear();
}

void ScriptsPageController::attach() {
  if (!c_) return;
  using Scripts = state::AsyncValue<std::vector<f::Script>>;
  subs_.push_back(c_->listen(state::scriptsProvider, state::Listener<Scripts>([this](const auto&, const Scripts& v) {
                               scripts_.setScripts(v.value ? *v.value : std::vector<f::Script>{});
                             }),
                             true));
  subs_.push_back(c_->listen(state::selectedItemProvider(key_),
                             state::Listener<std::optional<std::string>>([this](const auto&, const auto& key) {
                               std::optional<std::int64_t> id;
                               // A key that is not a number leaves the id empty, which counts as
                               // no selection.
                               if (key) id = idOfText(QString::fromStdString(*key));
                               if (id == selected_) return;
                               selected_ = id;
                               // The model takes the new id before the signal, so handlers see
                               // rows and selectedId() agree.
                               scripts_.setSelected(id);
                               emit selectionChanged();
                             }),
                             true));
}

QString ScriptsPageController::selectedId() const { return selected_ ? QString::number(*selected_) : QString(); }

// Returns a copy, so the result stays usable when the list is replaced. Text that is no id, or an
// id not in the list, gives none.
std::optional<f::Script> ScriptsPageController::scriptOf(const QString& text) const {
  auto id = idOfText(text);
  if (!id) return std::nullopt;
  for (const auto& s : scripts_.scripts())
    if (s.id == *id) return s;
  return std::nullopt;
}

void ScriptsPageController::tap(const QString& text) {
  auto id = idOfText(text);
  if (!c_ || !id) return;
  std::optional<std::string> next;
  // Tapping the selected script leaves next empty and so clears the selection. selected_ is not
  // changed here; the listener does that.
  if (selected_ != id) next = std::to_string(*id);
  c_->notifier(state::selectedItemProvider(key_)).setState(next);
}

bool ScriptsPageController::clearSelection() {
  if (!c_ || !selected_) return false;
  c_->notifier(state::selectedItemProvider(key_)).setState(std::nullopt);
  return true;
}

QString ScriptsPageController::labelOf(const QString& id) const {
  auto s = scriptOf(id);
  return s ? QString::fromStdString(s->label) : QString();
}

// An unknown id and a script whose content cannot be read both fall back to the default script, so
// the editor opens with some text either way.
QString ScriptsPageController::scriptText(const QString& id) const {
  if (auto s = scriptOf(id))
    if (auto content = profiles::readScriptContent(f::AppPaths::instance(), *s)) return QString::fromStdString(*content);
  return QString::fromUtf8(pages::actions::kDefaultScript.data(), qsizetype(pages::actions::kDefaultScript.size()));
}

void ScriptsPageController::saveScript(QObject* editor, const QString& id, const QString& title, const QString& text) {
  auto& hub = SettingsHub::instance();
  if (!hub.saveScript) return;
  // An id that matches no script is passed on as none.
  hub.saveScript(title.toStdString(), text.toStdString(), scriptOf(id), editorContext(editor, text));
}

// The answer goes to the done callback as a bool, true when the editor may be left. It can arrive
// after this method has returned.
void ScriptsPageController::leaveEditor(QObject* editor, const QString& id, const QString& title, const QString& text,
                                        const QString& openingText, const QJSValue& done) {
  auto& hub = SettingsHub::instance();
  QJSValue answer = done;
  if (!hub.leaveScriptEditor) {
    // With nobody to ask, leaving is allowed only while the text is unchanged; a changed title is
    // not considered.
    if (answer.isCallable()) answer.call({QJSValue(text == openingText)});
    return;
  }
  auto asking = hub.leaveScriptEditor(title.toStdString(), text.toStdString(), openingText.toStdString(), scriptOf(id),
                                      editorContext(editor, text));
  // A shared copy of the flag, which outlives this object and can still be read after the wait.
  auto alive = alive_;
  // The lambda captures nothing and takes its data as parameters. Parameters are copied into the
  // coroutine's frame, while captures would vanish with the temporary lambda at the first
  // suspension.
  core::detach([](QCoro::Task<bool> asking, QJSValue answer, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
    const bool leave = co_await std::move(asking);
    // The flag is read after the wait, because the controller may have been destroyed in the
    // meantime.
    if (*alive && answer.isCallable()) answer.call({QJSValue(leave)});
  }(std::move(asking), answer, alive));
}

void ScriptsPageController::deleteScript(const QString& text) {
  auto id = idOfText(text);
  if (!c_ || !id) return;
  c_->notifier(state::scriptsProvider).removeById(*id);
  // Clears the page's selection whichever script was deleted.
  c_->notifier(state::selectedItemProvider(key_)).setState(std::nullopt);
  // The file goes last, and a failure is only logged: the list entry stays removed even if the
  // file could not be deleted.
  if (auto st = profiles::deleteScriptFile(f::AppPaths::instance(), *id); !st)
    f::appLog("delete script file: " + st.error().Message(), f::LogLevel::warning);
}

}  // namespace tarvix::settings
