/*
 * Holds the entries being edited either as a list of texts or as key/value pairs, with `isMap_`
 * choosing which of the two states the methods act on. Loading fills a working copy and an
 * original copy; delete and move change the working copy, and `result` hands it back. Dialogs run
 * as coroutines on a shared pointer to the state, and `run` redraws the rows once they report a
 * change. The shape has to be set before `load`, which reads its items accordingly.
 */
#include "settings/editor_qml.hpp"

#include "core/coro.hpp"
#include "foundation/qtext.hpp"

#include <algorithm>

namespace tarvix::settings {

namespace {
using foundation::qs;
}  // namespace

// One shared set, made on first use with empty functions; `edit` and `reset` do nothing until the
// hook they need is assigned.
EditorHooks& EditorHooks::installed() {
  static EditorHooks hooks;
  return hooks;
}

EditorModel::EditorModel(QObject* parent) : QAbstractListModel(parent) {}

int EditorModel::count() const { return int(isMap_ ? map_->working.size() : list_->working.size()); }

int EditorModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

std::string EditorModel::keyAt(std::size_t row) const {
  return isMap_ ? map_->working[row].first : list_->working[row];
}

QVariant EditorModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const auto row = std::size_t(index.row());
  switch (role) {
    case KeyRole: return qs(keyAt(row));
    case ValueRole: return qs(isMap_ ? map_->working[row].second : list_->working[row]);
    case SelectedRole: return selection_.contains(qs(keyAt(row)));
    case FirstRole: return index.row() == 0;
    case LastRole: return index.row() == count() - 1;
    default: return {};
  }
}

QHash<int, QByteArray> EditorModel::roleNames() const {
  return {{KeyRole, "key"}, {ValueRole, "value"}, {SelectedRole, "selected"}, {FirstRole, "isFirst"},
          {LastRole, "isLast"}};
}

void EditorModel::setIsMap(bool map) {
  if (map == isMap_) return;
  beginResetModel();
  isMap_ = map;
  endResetModel();
  emit shapeChanged();
  emit entriesChanged();
}

// Compares contents and order, so a moved row counts as a change and moving it back undoes it.
bool EditorModel::changed() const {
  return isMap_ ? map_->working != map_->original : list_->working != list_->original;
}

void EditorModel::selectedRowsChanged() {
  // With no rows the last index would be -1, hence the test.
  if (count() > 0) emit dataChanged(index(0), index(count() - 1), {SelectedRole});
}

// Callers alter the entries first; the reset then makes views fetch all rows again, and the signal
// refreshes `count` and `changed`.
void EditorModel::rebuild() {
  beginResetModel();
  endResetModel();
  emit entriesChanged();
}

void EditorModel::load(const QVariantList& items) {
  if (isMap_) {
    std::vector<Entry> entries;
    for (const auto& v : items) {
      const auto pair = v.toList();
      // An item that is not a pair is dropped.
      if (pair.size() == 2) entries.emplace_back(pair[0].toString().toStdString(), pair[1].toString().toStdString());
    }
    loadMap(std::move(entries));
  } else {
    std::vector<std::string> list;
    for (const auto& v : items) list.push_back(v.toString().toStdString());
    loadList(std::move(list));
  }
}

void EditorModel::loadList(std::vector<std::string> items) {
  // A fresh state object, not an edit in place: a dialog still running holds the old one, so its
  // edits cannot land in the newly loaded list.
  list_ = std::make_shared<ListState>(ListState{.working = items, .original = items});
  selection_.clear();
  rebuild();
  emit selectionChanged();
}

void EditorModel::loadMap(std::vector<Entry> entries) {
  map_ = std::make_shared<MapState>(MapState{.working = entries, .original = entries});
  selection_.clear();
  rebuild();
  emit selectionChanged();
}

void EditorModel::toggleSelection(const QString& key) {
  // `remove` tells whether the key was there, so a miss means it has to be added.
  if (!selection_.remove(key)) selection_.insert(key);
  selectedRowsChanged();
  emit selectionChanged();
}

void EditorModel::selectAll() {
  QSet<QString> all;
  for (std::size_t i = 0; i < std::size_t(count()); ++i) all.insert(qs(keyAt(i)));
  // When all keys are already selected, the same call clears the selection.
  selection_ = selection_.contains(all) ? QSet<QString>{} : all;
  selectedRowsChanged();
  emit selectionChanged();
}

void EditorModel::deleteSelected() {
  // Matching is by text, so equal entries go together: deleting "a" from a, b, a leaves b.
  const auto selected = [this](const std::string& k) { return selection_.contains(qs(k)); };
  if (isMap_) {
    std::vector<Entry> kept;
    for (const auto& e : map_->working)
      if (!selected(e.first)) kept.push_back(e);
    map_->working = std::move(kept);
  } else {
    std::vector<std::string> kept;
    for (const auto& e : list_->working)
      if (!selected(e)) kept.push_back(e);
    list_->working = std::move(kept);
  }
  selection_.clear();
  rebuild();
  emit selectionChanged();
}

// `to` is an insertion slot from 0 to n, not a final index. Moving row 0 of a, b, c, d to slot 3
// lowers `to` to 2 and gives b, c, a, d; row 1 to slot 2 ends where it began and is left alone.
void EditorModel::move(int from, int to) {
  const int n = count();
  if (from < 0 || from >= n || to < 0 || to > n) return;
  // The new index counts the row before it was taken out.
  if (to > from) --to;
  if (to == from) return;
  const auto shift = [&](auto& v) {
    auto copy = v;
    auto item = copy[std::size_t(from)];
    copy.erase(copy.begin() + from);
    copy.insert(copy.begin() + to, item);
    v = std::move(copy);
  };
  if (isMap_) shift(map_->working);
  else shift(list_->working);
  rebuild();
}

QCoro::Task<void> EditorModel::run(std::function<QCoro::Task<bool>()> work) {
  // The model may be destroyed while the dialog is open, so this token is taken before the wait
  // and tested before any member is touched.
  std::weak_ptr<bool> alive = alive_;
  const bool changedNow = co_await work();
  if (!alive.expired() && changedNow) rebuild();
}

void EditorModel::edit(int row) {
  auto& hooks = EditorHooks::installed();
  // A row outside the entries, such as -1, leaves the optional empty, which asks the hook for a
  // new entry.
  const bool existing = row >= 0 && row < count();
  if (isMap_) {
    if (!hooks.editMapEntry) return;
    std::optional<Entry> entry;
    if (existing) entry = map_->working[std::size_t(row)];
    core::detach(run([state = map_, entry, fn = hooks.editMapEntry] { return fn(state, entry); }));
  } else {
    if (!hooks.editListItem) return;
    std::optional<std::string> item;
    if (existing) item = list_->working[std::size_t(row)];
    core::detach(run([state = list_, item, fn = hooks.editListItem] { return fn(state, item); }));
  }
}

void EditorModel::reset() {
  auto& hooks = EditorHooks::installed();
  if (isMap_) {
    if (hooks.resetMapEditor) core::detach(run([state = map_, fn = hooks.resetMapEditor] { return fn(state); }));
  } else if (hooks.resetListEditor) {
    core::detach(run([state = list_, fn = hooks.resetListEditor] { return fn(state); }));
  }
}

bool EditorModel::back() {
  if (selection_.isEmpty()) return true;
  selection_.clear();
  selectedRowsChanged();
  emit selectionChanged();
  return false;
}

QVariantList EditorModel::result() const {
  QVariantList out;
  if (isMap_) {
    // Later entries of an equal key win, as a map built in order has it.
    std::vector<Entry> unique;
    // The first position is kept with the last value: a=1, b=2, a=3 gives a=3, b=2.
    for (const auto& e : map_->working) {
      auto at = std::find_if(unique.begin(), unique.end(), [&](const Entry& u) { return u.first == e.first; });
      if (at != unique.end()) at->second = e.second;
      else unique.push_back(e);
    }
    for (const auto& e : unique) out.push_back(QVariantList{qs(e.first), qs(e.second)});
  } else {
    for (const auto& e : list_->working) out.push_back(qs(e));
  }
  return out;
}

}  // namespace tarvix::settings
