/*
 * Drives the override page of one profile: its overwrite type, its script, its added rules and
 * which global rules are off. Setting the profile id subscribes to the providers, and their
 * listeners fill the three list models and the cached profile. Edits are written to the notifiers,
 * the profile store or the database, and the page picks them up again through those listeners. The
 * selected and disabled ids are kept in the controller; the rule models only ask about them
 * through a function, so a change to either must be followed by a new marking.
 */
#include "core/coro.hpp"
#include "database/database.hpp"
#include "pages/profiles/override_qml.hpp"
#include "pages/profiles/page_services.hpp"
#include "profiles/config_prepare.hpp"
#include "profiles/profiles.hpp"
#include "state/profile_providers.hpp"
#include "state/rule_notifiers.hpp"
#include "state/settings_notifiers.hpp"

#include <algorithm>

namespace tarvix::pages::profiles {

namespace f = foundation;

namespace {

// Ids cross to QML as text because a JavaScript number is exact only up to 2^53, while these have
// 64 bits. Empty text, "12abc" and a number too large for 64 bits all give no id.
std::optional<std::int64_t> overrideIdOf(const QString& text) {
  bool ok = false;
  const qint64 v = text.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Looked up afresh on each call and possibly null, so callers test it before use.
state::Container* overrideContainer() { return ProfilesPageHub::instance().container(); }

}  // namespace

// Hands a copy of the profile to the change function and stores what it returns. An unknown id
// returns false and the function is not called.
bool updateProfileById(state::Container& c, tarvix::profiles::Profiles& profiles, std::int64_t id,
                       const std::function<f::Profile(f::Profile)>& change) {
  const auto& list = c.read(state::profilesProvider);
  auto it = std::find_if(list.begin(), list.end(), [id](const f::Profile& p) { return p.id == id; });
  if (it == list.end()) return false;
  // putProfile replaces the row of the same id in place.
  profiles.putProfile(change(*it));
  return true;
}

// ---- OverrideRulesModel ----

int OverrideRulesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rules_.size());
}

QVariant OverrideRulesModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& r = rules_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case RuleIdRole: return QString::number(r.id);
    case Qt::DisplayRole:
    case ValueRole: return QString::fromStdString(r.value);
    case OrderRole: return r.order ? QString::fromStdString(*r.order) : QString();
    // With no marking function set the role is simply false.
    case SelectedRole: return marked_ && marked_(r.id);
    default: return {};
  }
}

QHash<int, QByteArray> OverrideRulesModel::roleNames() const {
  return {{RuleIdRole, "ruleId"}, {ValueRole, "value"}, {OrderRole, "order"}, {SelectedRole, "marked"}};
}

void OverrideRulesModel::setRules(std::vector<f::Rule> rules) {
  // Taken before the swap, because the count signal depends on the difference. Replacing three
  // rules by three others resets the rows but does not announce a new count.
  const int before = count();
  beginResetModel();
  rules_ = std::move(rules);
  endResetModel();
  if (before != count()) emit countChanged();
}

// The function is kept and called whenever a view reads the role, so it reflects the owner's
// current state. Views reread only after dataChanged, which is why an owner sets the same function
// again after changing its ids. An empty list is skipped, as it has no first or last index to
// report.
void OverrideRulesModel::setMarked(std::function<bool(std::int64_t)> on) {
  marked_ = std::move(on);
  if (!rules_.empty()) emit dataChanged(index(0), index(count() - 1), {SelectedRole});
}

// ---- ScriptChoicesModel ----

int ScriptChoicesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(scripts_.size());
}

QVariant ScriptChoicesModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& s = scripts_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case ScriptIdRole: return QString::number(s.id);
    case Qt::DisplayRole:
    case LabelRole: return QString::fromStdString(s.label);
    // An empty selection compares unequal to every id, so no script is marked then.
    case SelectedRole: return selected_ == s.id;
    default: return {};
  }
}

QHash<int, QByteArray> ScriptChoicesModel::roleNames() const {
  return {{ScriptIdRole, "scriptId"}, {LabelRole, "label"}, {SelectedRole, "selected"}};
}

void ScriptChoicesModel::setScripts(std::vector<f::Script> scripts) {
  const int before = count();
  beginResetModel();
  scripts_ = std::move(scripts);
  endResetModel();
  if (before != count()) emit countChanged();
}

void ScriptChoicesModel::setSelected(std::optional<std::int64_t> id) {
  if (selected_ == id) return;
  selected_ = id;
  if (!scripts_.empty()) emit dataChanged(index(0), index(count() - 1), {SelectedRole});
}

// ---- ProfileOverrideController ----

ProfileOverrideController::ProfileOverrideController(QObject* parent) : QObject(parent) {
  rules_.setMarked([this](std::int64_t id) { return selected_.count(id) != 0; });
  // The mark means the opposite of the one above: a global rule is marked when it is enabled, that
  // is, when its id is missing from the disabled list.
  globalRules_.setMarked(
      [this](std::int64_t id) { return std::find(disabled_.begin(), disabled_.end(), id) == disabled_.end(); });
}

ProfileOverrideController::~ProfileOverrideController() {
  *alive_ = false;
  // Ends the subscriptions before the other members are destroyed, since the listeners write to
  // the models and ids. The flag cleared above tells a preview still running not to call back.
  subs_.clear();
}

void ProfileOverrideController::setProfileId(const QString& text) {
  auto id = overrideIdOf(text);
  // Setting the same id again keeps the selection and the subscriptions. Text that is not a number
  // counts as no profile.
  if (id == id_) return;
  id_ = id;
  // The selected ids belong to the former profile's rules, so they are cleared before the new
  // rules can arrive and be compared with them.
  selected_.clear();
  attach();
  emit profileChanged();
  emit selectionChanged();
}

void ProfileOverrideController::attach() {
  // The old listeners go first; otherwise a late change to the former profile's rules would still
  // be written into these models.
  subs_.clear();
  profile_.reset();
  auto* c = overrideContainer();
  if (!c || !id_) return;
  const std::int64_t id = *id_;
  // The listener keeps its own copy of the id. If the profile is no longer in the list, nothing is
  // found and the cached profile becomes empty.
  subs_.push_back(c->listen(
      state::profilesProvider, state::Listener<std::vector<f::Profile>>([this, id](const auto&, const auto& list) {
        std::optional<f::Profile> found;
        for (const auto& p : list)
          if (p.id == id) found = p;
        setProfile(std::move(found));
      }),
      true));
  using Rules = state::AsyncValue<std::vector<f::Rule>>;
  subs_.push_back(c->listen(state::profileAddedRulesProvider(id), state::Listener<Rules>([this](const auto&, const Rules& v) {
                              // A state without a value is shown as an empty list. The rules are
                              // replaced before the selection is trimmed, because the loop below
                              // reads them back from the model.
                              rules_.setRules(v.value ? *v.value : std::vector<f::Rule>{});
                              // Rules gone from the list leave the selection.
                              std::set<std::int64_t> kept;
                              for (const auto& r : rules_.rules())
                                if (selected_.count(r.id)) kept.insert(r.id);
                              // With 3 and 5 selected and a new list of 5 and 7, only 5 stays
                              // selected. The rows need no new marking, since the dropped ids have
                              // no row left.
                              if (kept != selected_) {
                                selected_ = std::move(kept);
                                emit selectionChanged();
                              }
                            }),
                            true));
  subs_.push_back(c->listen(state::globalRulesProvider, state::Listener<Rules>([this](const auto&, const Rules& v) {
                              globalRules_.setRules(v.value ? *v.value : std::vector<f::Rule>{});
                            }),
                            true));
  using Ids = state::AsyncValue<std::vector<std::int64_t>>;
  subs_.push_back(c->listen(state::profileDisabledRuleIdsProvider(id), state::Listener<Ids>([this](const auto&, const Ids& v) {
                              // Stored before the marking is renewed, because the marking function
                              // reads this list.
                              disabled_ = v.value ? *v.value : std::vector<std::int64_t>{};
                              markDisabled();
                            }),
                            true));
  using Scripts = state::AsyncValue<std::vector<f::Script>>;
  subs_.push_back(c->listen(state::scriptsProvider, state::Listener<Scripts>([this](const auto&, const Scripts& v) {
                              scripts_.setScripts(v.value ? *v.value : std::vector<f::Script>{});
                            }),
                            true));
}

void ProfileOverrideController::setProfile(std::optional<f::Profile> p) {
  // Only the overwrite type and the script id count as a change, so a new label alone emits
  // nothing. The comparison of presence comes first and keeps the right side from reading a
  // profile that is not there; two absent profiles count as equal.
  const bool same = p.has_value() == profile_.has_value() &&
                    (!p || (p->overwriteType == profile_->overwriteType && p->scriptId == profile_->scriptId));
  profile_ = std::move(p);
  scripts_.setSelected(profile_ ? profile_->scriptId : std::nullopt);
  if (!same) emit profileChanged();
}

QString ProfileOverrideController::overwriteType() const {
  if (!profile_) return QStringLiteral("standard");
  return profile_->overwriteType == f::OverwriteType::script ? QStringLiteral("script") : QStringLiteral("standard");
}

QString ProfileOverrideController::scriptId() const {
  return profile_ && profile_->scriptId ? QString::number(*profile_->scriptId) : QString();
}

// Unknown text is refused, as is a call without a profile id. The cached profile is not changed
// here; it follows when the profile list's listener reports the new row.
bool ProfileOverrideController::setOverwriteType(const QString& type) {
  std::optional<f::OverwriteType> t;
  if (type == QLatin1String("standard")) t = f::OverwriteType::standard;
  if (type == QLatin1String("script")) t = f::OverwriteType::script;
  auto* c = overrideContainer();
  auto* s = ProfilesPageHub::instance().services();
  if (!t || !c || !s || !s->profiles || !id_) return false;
  return updateProfileById(*c, *s->profiles, *id_,
                           [t](f::Profile p) { return p.with(&f::Profile::overwriteType, *t); });
}

bool ProfileOverrideController::tapScript(const QString& text) {
  auto tapped = overrideIdOf(text);
  auto* c = overrideContainer();
  auto* s = ProfilesPageHub::instance().services();
  if (!tapped || !c || !s || !s->profiles || !id_) return false;
  return updateProfileById(*c, *s->profiles, *id_, [tapped](f::Profile p) {
    // Tapping the chosen script clears the choice: with 7 chosen, a tap on 7 leaves none and a tap
    // on 9 gives 9. The tapped id is known to be present, so two empty values cannot match here.
    const std::optional<std::int64_t> next = p.scriptId == tapped ? std::nullopt : tapped;
    return p.with(&f::Profile::scriptId, next);
  });
}

// Takes a map with id, value and order, where the id must already be filled in as text. A value of
// blanks only is refused, but an accepted one is stored as typed, without trimming.
bool ProfileOverrideController::saveRule(const QVariant& given) {
  auto* c = overrideContainer();
  if (!c || !id_ || !profile_ || !given.canConvert<QVariantMap>()) return false;
  const QVariantMap m = given.toMap();
  auto id = overrideIdOf(m.value(QStringLiteral("id")).toString());
  const QString value = m.value(QStringLiteral("value")).toString();
  if (!id || value.trimmed().isEmpty()) return false;
  f::Rule r;
  r.id = *id;
  r.value = value.toStdString();
  const QString order = m.value(QStringLiteral("order")).toString();
  // Empty text leaves the order unset instead of storing an empty string.
  if (!order.isEmpty()) r.order = order.toStdString();
  c->notifier(state::profileAddedRulesProvider(*id_)).saveRule(r);
  return true;
}

// Gives the same shape that saveRule reads, so a rule can be fetched, edited and saved. An unset
// order goes out as empty text and comes back as unset; a row out of range gives an empty map.
QVariantMap ProfileOverrideController::ruleAt(int row) const {
  const auto& list = rules_.rules();
  if (row < 0 || row >= static_cast<int>(list.size())) return {};
  const auto& r = list[static_cast<std::size_t>(row)];
  return {{QStringLiteral("id"), QString::number(r.id)},
          {QStringLiteral("value"), QString::fromStdString(r.value)},
          {QStringLiteral("order"), r.order ? QString::fromStdString(*r.order) : QString()}};
}

void ProfileOverrideController::markSelection() {
  // The function is the same as before; setting it again is what makes the views reread their
  // marks.
  rules_.setMarked([this](std::int64_t id) { return selected_.count(id) != 0; });
  emit selectionChanged();
}

void ProfileOverrideController::markDisabled() {
  globalRules_.setMarked(
      [this](std::int64_t id) { return std::find(disabled_.begin(), disabled_.end(), id) == disabled_.end(); });
}

void ProfileOverrideController::toggleSelected(const QString& text) {
  auto id = overrideIdOf(text);
  if (!id) return;
  // Erase returns how many ids it removed, so 0 means the id was not selected and has to be added.
  if (!selected_.erase(*id)) selected_.insert(*id);
  markSelection();
}

void ProfileOverrideController::selectAll() {
  std::set<std::int64_t> all;
  for (const auto& r : rules_.rules()) all.insert(r.id);
  // Works as a toggle: with rules 1, 2 and 3, a selection of only 1 grows to all three, and a full
  // selection is emptied. The comparison is done before the set is moved from.
  selected_ = selected_ == all ? std::set<std::int64_t>{} : std::move(all);
  markSelection();
}

// The result tells the caller whether there was a selection to clear.
bool ProfileOverrideController::clearSelection() {
  if (selected_.empty()) return false;
  selected_.clear();
  markSelection();
  return true;
}

void ProfileOverrideController::deleteSelected() {
  auto* c = overrideContainer();
  if (!c || !id_ || selected_.empty()) return;
  // The ids are copied and the selection emptied before the delete, so a rules listener that runs
  // during it finds nothing to trim and does not signal a second time.
  auto ids = selected_;
  selected_.clear();
  c->notifier(state::profileAddedRulesProvider(*id_)).deleteRules(ids);
  markSelection();
}

bool ProfileOverrideController::moveRule(int from, int to) {
  auto* c = overrideContainer();
  const int n = rules_.count();
  // The target may equal the count, one past the last row, while the source must be a real row.
  // With three rules, from is 0 to 2 and to is 0 to 3.
  if (!c || !id_ || from < 0 || from >= n || to < 0 || to > n) return false;
  auto st = c->notifier(state::profileAddedRulesProvider(*id_))
                .reorder(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
  return bool(st);
}

void ProfileOverrideController::setGlobalRuleEnabled(const QString& text, bool enabled) {
  auto id = overrideIdOf(text);
  auto* c = overrideContainer();
  if (!id || !c || !id_) return;
  const auto& list = globalRules_.rules();
  // The whole rule is needed and not just its id, because disabling writes the rule together with
  // its link. An id that is not among the global rules is ignored.
  auto rule = std::find_if(list.begin(), list.end(), [&](const f::Rule& r) { return r.id == *id; });
  if (rule == list.end()) return;
  auto& notifier = c->notifier(state::profileDisabledRuleIdsProvider(*id_));
  std::vector<std::int64_t> next = disabled_;
  if (enabled) {
    next.erase(std::remove(next.begin(), next.end(), *id), next.end());
  } else if (std::find(next.begin(), next.end(), *id) == next.end()) {
    // Added at the front, and only if missing. With 4 disabled, disabling 7 gives 7, 4; enabling 4
    // afterwards leaves 7.
    next.insert(next.begin(), *id);
  }
  // Set before the database is touched, so the page shows the new mark without waiting for the
  // write.
  notifier.setState(state::AsyncValue<std::vector<std::int64_t>>::data(next));
  auto* db = c->read(state::appDatabaseProvider);
  if (!db) return;
  // Only the disabled state is stored, as a link between profile and rule. Enabling therefore
  // deletes that link, whose id is built from the profile, the rule and the scene.
  if (enabled) {
    database::ProfileRuleLinksCompanion link;
    link.id = database::linkId(*id_, *id, f::RuleScene::disabled);
    (void)db->rulesDao().deleteLink(std::move(link));
  } else {
    (void)db->rulesDao().putRuleLinked(*rule, *id_, f::RuleScene::disabled);
  }
}

void ProfileOverrideController::previewProfile(const QJSValue& done) {
  auto services = ProfilesPageHub::instance().shared();
  // A profile deleted meanwhile gives no preview.
  if (!services || !profile_ || !services->realConfig) return;
  auto alive = alive_;
  // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
  // coroutine's frame, whereas captures would vanish with the temporary lambda at the first
  // suspension.
  core::detach([](std::shared_ptr<ProfilesPageServices> s, f::Profile profile, std::shared_ptr<bool> alive,
                  QJSValue done) -> QCoro::Task<void> {
    auto build = s->realConfig(profile.id);
    boost::json::object config = co_await std::move(build);
    // Fetched only after the wait, because the hub may have lost its container meanwhile. The flag
    // is read from its own shared copy, which stays valid after the controller is gone.
    auto* c = ProfilesPageHub::instance().container();
    if (!c || !*alive) co_return;
    auto encode = tarvix::profiles::encodeYamlAsync(c->scheduler(), boost::json::value(std::move(config)));
    std::string yaml = co_await std::move(encode);
    // Tested again, since the page may also have closed during the encoding.
    if (!*alive || !done.isCallable()) co_return;
    // The label comes from the copy taken when the preview was asked for, so a rename during the
    // wait does not show.
    done.call({QJSValue(QString::fromStdString(profile.displayLabel())), QJSValue(QString::fromStdString(yaml))});
  }(services, *profile_, alive, done));
}

}  // namespace tarvix::pages::profiles
