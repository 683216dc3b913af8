/*
 * Feeds the profiles list page: a row model that follows the published profiles, the current id
 * and one updating flag per profile, a controller for the page's actions, and a separate model for
 * the sort sheet. Actions look the profile up in the row model by its text id and hand a copy to
 * the services. Most change no row themselves, as changes come back through the providers the
 * model listens to. Long actions run detached and check a shared flag before they touch the
 * controller again. The sort model works on its own copy of the list, whose ids go back as the new
 * order.
 */
#include "core/coro.hpp"
#include "foundation/redact.hpp"
#include "l10n/l10n.hpp"
#include "pages/profiles/profiles_qml.hpp"
#include "pages/profiles/relative_time.hpp"
#include "profiles/config_prepare.hpp"
#include "profiles/profiles.hpp"
#include "state/families.hpp"
#include "state/settings_notifiers.hpp"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtQml/QJSEngine>

#include <cmath>
#include <set>

namespace tarvix::pages::profiles {

namespace f = foundation;

namespace {

// Has to be the same key under which the update reports its progress: id 7 gives "profile_7".
std::string updatingKey(std::int64_t id) { return "profile_" + std::to_string(id); }

// The whole text has to be a number: an empty text or "12a" gives none.
std::optional<std::int64_t> parseId(const QString& text) {
  bool ok = false;
  const qint64 id = text.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return id;
}

// Without info the value is an invalid QVariant, so a delegate can tell a missing subscription
// from one whose counters are zero.
QVariant subscriptionInfoValue(const std::optional<f::SubscriptionInfo>& info) {
  if (!info) return {};
  return QVariantMap{{QStringLiteral("upload"), qint64(info->upload)},
                     {QStringLiteral("download"), qint64(info->download)},
                     {QStringLiteral("total"), qint64(info->total)},
                     {QStringLiteral("expire"), qint64(info->expire)}};
}

// Order counts too: 1, 2 against 2, 1 is different and makes setProfiles reset the model.
bool sameIds(const std::vector<f::Profile>& a, const std::vector<f::Profile>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id) return false;
  return true;
}

}  // namespace

// ---- ProfilesModel ----

ProfilesModel::~ProfilesModel() { attach(nullptr); }

int ProfilesModel::rowCount(const QModelIndex& parent) const {
  // The list is flat, so a valid parent, which would be a row, has no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ProfilesModel::data(const QModelIndex& index, int role) const {
  // Turns away an index that is out of range or belongs to another model before it is used on
  // rows_.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const f::Profile& p = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case ProfileIdRole: return QString::number(p.id);
    case Qt::DisplayRole:
    case LabelRole: return QString::fromStdString(p.displayLabel());
    case UrlRole: return QString::fromStdString(p.url);
    case IsUrlRole: return !p.url.empty();
    case IsCurrentRole: return currentId_ && *currentId_ == p.id;
    case IsUpdatingRole: return isBusy(p.id);
    case SubscriptionInfoRole: return subscriptionInfoValue(p.subscriptionInfo);
    case TimeTextRole: return p.lastUpdateDate ? relativeTimeText(*p.lastUpdateDate) : QString();
    default: return {};
  }
}

QHash<int, QByteArray> ProfilesModel::roleNames() const {
  return {{ProfileIdRole, "profileId"},     {LabelRole, "label"},
          {UrlRole, "url"},                 {IsUrlRole, "isUrl"},
          {IsCurrentRole, "isCurrent"},     {IsUpdatingRole, "isUpdating"},
          {SubscriptionInfoRole, "subscriptionInfo"}, {TimeTextRole, "timeText"}};
}

// Also serves as detach: the destructor passes null so that the listeners, which capture this, are
// dropped first. With null the rows stay as they were and just stop following.
void ProfilesModel::attach(state::Container* container) {
  subs_.clear();
  busySubs_.clear();
  container_ = container;
  if (!container_) return;
  subs_.push_back(container_->listen(
      state::profilesProvider,
      state::Listener<std::vector<f::Profile>>([this](const auto&, const std::vector<f::Profile>& next) {
        setProfiles(next);
      }),
      true));
  subs_.push_back(container_->listen(
      state::currentProfileIdProvider,
      state::Listener<std::optional<std::int64_t>>(
          [this](const auto&, const std::optional<std::int64_t>& next) { setCurrentId(next); }),
      true));
}

// Chooses the smallest notice that is still correct. The same ids in the same order change rows in
// place, so the view keeps its delegates and position; an added, removed or moved profile resets
// the model.
void ProfilesModel::setProfiles(const std::vector<f::Profile>& profiles) {
  if (sameIds(rows_, profiles)) {
    // An update's result: only the rows that differ are copied and told.
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      if (rows_[i] == profiles[i]) continue;
      rows_[i] = profiles[i];
      const QModelIndex at = index(static_cast<int>(i));
      // No roles are named, so the view reads all of them again for this row.
      emit dataChanged(at, at);
    }
  } else {
    // Compared before rows_ is replaced. A mere reorder resets the model but sends no
    // countChanged.
    const bool countChanges = rows_.size() != profiles.size();
    beginResetModel();
    rows_ = profiles;
    // Flags of rows that went are dropped with them: a profile that comes
    // back reads its flag anew.
    std::set<std::int64_t> ids;
    for (const auto& p : rows_) ids.insert(p.id);
    // erase returns the next valid iterator, which lets the loop remove entries while walking the
    // map.
    for (auto it = busy_.begin(); it != busy_.end();) it = ids.count(it->first) ? std::next(it) : busy_.erase(it);
    endResetModel();
    ++resets_;
    if (countChanges) emit countChanged();
  }
  // Has to come after endResetModel: a listener may call setBusy, whose dataChanged must not fall
  // inside a reset.
  followBusyFlags();
}

// Keeps one subscription per row. When the rows go from 1, 2 to 2, 3, the one for 1 is dropped, 2
// keeps its own and 3 gets a new one.
void ProfilesModel::followBusyFlags() {
  if (!container_) return;
  std::set<std::int64_t> ids;
  for (const auto& p : rows_) ids.insert(p.id);
  for (auto it = busySubs_.begin(); it != busySubs_.end();) it = ids.count(it->first) ? std::next(it) : busySubs_.erase(it);
  for (std::int64_t id : ids) {
    if (busySubs_.count(id)) continue;
    busySubs_.emplace(id, container_->listen(state::isUpdatingProvider(updatingKey(id)),
                                             state::Listener<bool>([this, id](const auto&, bool busy) {
                                               setBusy(id, busy);
                                             }),
                                             true));
  }
}

// currentId_ is set before the signals because data() reads it while they are handled. Going from
// 3 to 5 tells just those two rows, which is why the loop does not stop at the first match.
void ProfilesModel::setCurrentId(std::optional<std::int64_t> id) {
  if (id == currentId_) return;
  const auto before = currentId_;
  currentId_ = id;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const auto rid = rows_[i].id;
    if ((before && *before == rid) || (id && *id == rid)) {
      const QModelIndex at = index(static_cast<int>(i));
      emit dataChanged(at, at, {IsCurrentRole});
    }
  }
}

// A flag for an id without a row is not stored. Together with the clean-up in setProfiles this
// keeps busy_ limited to ids that are in rows_.
void ProfilesModel::setBusy(std::int64_t id, bool busy) {
  if (isBusy(id) == busy) return;
  std::size_t i = 0;
  for (; i < rows_.size() && rows_[i].id != id; ++i) {
  }
  if (i == rows_.size()) return;  // not a row (any more)
  // Presence in the map is the flag, so switching off means erasing; isBusy does not look at the
  // stored value.
  if (busy) busy_[id] = true;
  else busy_.erase(id);
  const QModelIndex at = index(static_cast<int>(i));
  emit dataChanged(at, at, {IsUpdatingRole});
}

bool ProfilesModel::isBusy(std::int64_t id) const { return busy_.count(id) != 0; }

// ---- ProfilesPageController ----

ProfilesPageController::ProfilesPageController(QObject* parent) : QObject(parent) {
  // The hub sends the same signal for a new container and for new services, so either one makes
  // the page attach again and QML read ready anew.
  connect(&ProfilesPageHub::instance(), &ProfilesPageHub::servicesChanged, this, [this] {
    attach();
    emit readyChanged();
  });
  // The container may have been set before this object existed, in which case no signal would come
  // for it.
  attach();
}

ProfilesPageController::~ProfilesPageController() { *alive_ = false; }

void ProfilesPageController::attach() {
  auto* c = ProfilesPageHub::instance().container();
  model_.attach(c);
  // The old subscription is dropped before the null check, so a container that went away is no
  // longer listened to.
  loadingSub_ = {};
  if (!c) return;
  loadingSub_ = c->listen(state::loadingProvider(f::LoadingTag::profiles), state::Listener<bool>([this](const auto&, bool on) {
                            if (on == isLoading_) return;
                            isLoading_ = on;
                            emit isLoadingChanged();
                          }),
                          true);
}

// One column per full 280 units, but at least one: 279 gives 1, 560 gives 2 and 800 still gives 2.
int ProfilesPageController::columnsFor(qreal width) {
  return std::max(1, static_cast<int>(std::floor(width / 280.0)));
}

// Returns a copy, so callers can carry it through a coroutine while the list changes underneath.
std::optional<f::Profile> ProfilesPageController::find(const QString& id) const {
  auto wanted = parseId(id);
  if (!wanted) return std::nullopt;
  for (const auto& p : model_.profiles())
    if (p.id == *wanted) return p;
  return std::nullopt;
}

// Only writes the provider; the row marks follow through the model's listener and setCurrentId.
void ProfilesPageController::select(const QString& id) {
  auto* c = ProfilesPageHub::instance().container();
  auto p = find(id);
  if (!c || !p) return;
  c->notifier(state::currentProfileIdProvider).setState(p->id);
}

namespace {

// Writes only its own slot, so updates ending in any order do not disturb each other and failures
// come out in list order.
QCoro::Task<void> updateOne(tarvix::profiles::Profiles* profiles, f::Profile p,
                            std::shared_ptr<std::vector<std::optional<UpdateFailure>>> out, std::size_t slot) {
  auto run = profiles->updateProfile(p, true);
  krav::Status st = co_await std::move(run);
  if (!st) (*out)[slot] = UpdateFailure{p.displayLabel(), f::redactUrlQueries(st.error().Message())};
}

}  // namespace

// Starts the updates without waiting in between and then waits for them all. With three profiles,
// the second without a URL and the third failing, two runs are started, the slots end as none,
// none, failure, and one failure is returned.
QCoro::Task<std::vector<UpdateFailure>> ProfilesPageController::runUpdateAll(std::vector<f::Profile> shown) {
  auto services = ProfilesPageHub::instance().shared();
  std::vector<UpdateFailure> failures;
  if (!services || updatingAll_) co_return failures;
  // Set before the first wait, so a second call made meanwhile returns an empty list at once.
  updatingAll_ = true;
  emit updatingAllChanged();
  auto alive = alive_;
  // One slot per shown profile, including those skipped below, so that a slot number equals the
  // profile's place in the list.
  auto results = std::make_shared<std::vector<std::optional<UpdateFailure>>>(shown.size());
  std::vector<core::Completion<bool>> runs;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // A profile without a URL has nothing to download.
    if (shown[i].url.empty()) continue;
    core::Completion<bool> done;
    auto task = updateOne(services->profiles, shown[i], results, i);
    // The wrapper turns the end of a task into a completion that can be awaited later. Awaiting
    // the task here instead would make the updates run one after another.
    core::detach([](QCoro::Task<void> t, core::Completion<bool> d) -> QCoro::Task<void> {
      co_await std::move(t);
      d.complete(true);
    }(std::move(task), done));
    runs.push_back(done);
  }
  // Waiting in list order costs no extra time, as the runs are already under way; the total is
  // that of the slowest.
  for (auto& r : runs) co_await r;
  for (auto& s : *results)
    if (s) failures.push_back(std::move(*s));
  // Only the members need the controller alive; the failures are local and are returned either
  // way.
  if (*alive) {
    updatingAll_ = false;
    emit updatingAllChanged();
  }
  co_return failures;
}

void ProfilesPageController::updateAllProfiles() {
  if (updatingAll_ || !ready()) return;
  auto alive = alive_;
  core::detach([](ProfilesPageController* self, std::shared_ptr<bool> alive,
                  std::vector<f::Profile> shown) -> QCoro::Task<void> {
    auto run = self->runUpdateAll(std::move(shown));
    auto failures = co_await std::move(run);
    // A round without failures ends silently; failuresReady is sent only with at least one row.
    if (!*alive || failures.empty()) co_return;
    QVariantList rows;
    for (const auto& fl : failures)
      rows.push_back(QVariantMap{{QStringLiteral("name"), QString::fromStdString(fl.name)},
                                 {QStringLiteral("message"), QString::fromStdString(fl.message)}});
    emit self->failuresReady(rows);
  }(this, alive, model_.profiles()));
}

// Unlike the update of all profiles, this one goes through the guarded run, which raises the
// loading flag and shows a failure itself.
void ProfilesPageController::updateProfileFromMenu(const QString& id) {
  auto services = ProfilesPageHub::instance().shared();
  auto p = find(id);
  if (!services || !p || p->url.empty()) return;
  auto* profiles = services->profiles;
  const f::Profile profile = *p;
  core::detach(services->controllerSafeRun(
      [profiles, profile]() -> QCoro::Task<krav::Status> {
        auto run = profiles->updateProfile(profile, true);
        krav::Status st = co_await std::move(run);
        co_return st;
      },
      f::LoadingTag::profiles));
}

void ProfilesPageController::deleteProfile(const QString& id) {
  auto services = ProfilesPageHub::instance().shared();
  auto p = find(id);
  if (!services || !p) return;
  core::detach(services->profiles->deleteProfile(p->id));
}

// True means the profile has a URL to copy; an unknown id or a file profile gives false and shows
// no message.
bool ProfilesPageController::copyProfileUrl(const QString& id) {
  auto p = find(id);
  if (!p || p->url.empty()) return false;
  if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(p->url));
  if (const auto* s = ProfilesPageHub::instance().services(); s && s->notifyMessage)
    s->notifyMessage(l10n::L10n().copySuccess().toStdString());
  return true;
}

void ProfilesPageController::previewProfile(const QString& id, const QJSValue& done) {
  auto services = ProfilesPageHub::instance().shared();
  auto p = find(id);
  if (!services || !p || !services->realConfig) return;
  auto alive = alive_;
  core::detach([](std::shared_ptr<ProfilesPageServices> s, f::Profile profile, std::shared_ptr<bool> alive,
                  QJSValue done) -> QCoro::Task<void> {
    auto build = s->realConfig(profile.id);
    boost::json::object config = co_await std::move(build);
    // Asked for again after the wait, because the hub's container can have been replaced or
    // removed in the meantime.
    auto* c = ProfilesPageHub::instance().container();
    if (!c) co_return;
    auto encode = tarvix::profiles::encodeYamlAsync(c->scheduler(), boost::json::value(std::move(config)));
    std::string yaml = co_await std::move(encode);
    // Both waits are over here, and this is the first touch of QML since the start, so the flag is
    // checked just before the call.
    if (!*alive || !done.isCallable()) co_return;
    done.call({QJSValue(QString::fromStdString(profile.displayLabel())), QJSValue(QString::fromStdString(yaml))});
  }(services, *p, alive, done));
}

// Builds a complete order in which each listed profile stands once. With profiles 1, 2, 3, 4 and
// the ids 3, 1, 1, 9 the repeated 1 and the unknown 9 are skipped, and the result is 3, 1, 2, 4.
void ProfilesPageController::setProfilesOrder(const QStringList& ids) {
  auto services = ProfilesPageHub::instance().shared();
  if (!services) return;
  std::vector<f::Profile> ordered;
  std::set<std::int64_t> taken;
  for (const auto& text : ids) {
    auto p = find(text);
    if (p && taken.insert(p->id).second) ordered.push_back(*p);
  }
  // Profiles added while the sheet was open keep their place after the
  // sorted ones.
  for (const auto& p : model_.profiles())
    if (!taken.count(p.id)) ordered.push_back(p);
  services->profiles->reorderProfiles(std::move(ordered));
}

// A snapshot under the two keys that ProfilesSortModel::load reads, so both places have to change
// together.
QVariantList ProfilesPageController::sortItems() const {
  QVariantList out;
  for (const auto& p : model_.profiles())
    out.push_back(QVariantMap{{QStringLiteral("profileId"), QString::number(p.id)},
                              {QStringLiteral("label"), QString::fromStdString(p.displayLabel())}});
  return out;
}

// ---- ProfilesSortModel ----

int ProfilesSortModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant ProfilesSortModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto row = static_cast<std::size_t>(index.row());
  const Item& item = items_[row];
  switch (role) {
    case ProfileIdRole: return item.id;
    case Qt::DisplayRole:
    case LabelRole: return item.label;
    // First and last are worked out from the position and not stored, so a move has to announce
    // them for the other rows too.
    case IsFirstRole: return row == 0;
    case IsLastRole: return row + 1 == items_.size();
    default: return {};
  }
}

QHash<int, QByteArray> ProfilesSortModel::roleNames() const {
  return {{ProfileIdRole, "profileId"}, {LabelRole, "label"}, {IsFirstRole, "isFirst"}, {IsLastRole, "isLast"}};
}

// Replaces the whole list; an entry lacking a key gets an empty text there.
void ProfilesSortModel::load(const QVariantList& items) {
  beginResetModel();
  items_.clear();
  for (const auto& v : items) {
    const QVariantMap m = v.toMap();
    items_.push_back({m.value(QStringLiteral("profileId")).toString(), m.value(QStringLiteral("label")).toString()});
  }
  endResetModel();
  emit countChanged();
}

// Here `to` is a gap in the list before the move, from 0 to n, so n means behind the last row.
// With a, b, c, d, moving 0 to gap 3 gives b, c, a, d, and moving 2 to gap 0 gives c, a, b, d.
void ProfilesSortModel::moveItem(int from, int to) {
  const int n = count();
  if (from < 0 || from >= n || to < 0 || to > n) return;
  // Taking the row out shifts the later ones up by one, so from here on `to` is the row's final
  // index.
  if (from < to) --to;
  // Covers both gaps next to the row, which would leave it in place; beginMoveRows refuses such a
  // move.
  if (from == to) return;
  // beginMoveRows names the gap before which the row lands.
  const int gap = to > from ? to + 1 : to;
  if (!beginMoveRows({}, from, from, {}, gap)) return;
  Item item = std::move(items_[static_cast<std::size_t>(from)]);
  items_.erase(items_.begin() + from);
  items_.insert(items_.begin() + to, std::move(item));
  endMoveRows();
  // First and last follow the positions.
  emit dataChanged(index(0), index(n - 1), {IsFirstRole, IsLastRole});
}

// The order as it stands now, in the form setProfilesOrder takes.
QStringList ProfilesSortModel::ids() const {
  QStringList out;
  for (const auto& i : items_) out.push_back(i.id);
  return out;
}

}  // namespace tarvix::pages::profiles
