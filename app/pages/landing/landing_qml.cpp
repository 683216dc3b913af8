/*
 * Drives the landing-proxy page over one settings record. open() loads it; the editor's fields
 * pass checkEditor() before they are added or edited as an entry. The methods that change the
 * record then refresh the list model, which holds a copy, and call run(), which saves and, where
 * the running profile is affected, has it applied again. The services are fetched once, when the
 * page state is constructed, so a replacement has to be set before that.
 */
#include "pages/landing/landing_qml.hpp"

#include "core/app_controller/app_controller.hpp"
#include "l10n/l10n_delegate.hpp"
#include "pages/landing/landing_page.hpp"
#include "shell/page_host.hpp"
#include "state/runtime.hpp"

#include <chrono>

namespace tarvix::pages::landing {

namespace f = foundation;

namespace {

l10n::L10n& texts() { return l10n::appL10n(); }
QString q(const std::string& s) { return QString::fromStdString(s); }
const QString kError = QStringLiteral("error");
const QString kSuccess = QStringLiteral("success");

std::optional<LandingServices>& override() {
  static std::optional<LandingServices> s;
  return s;
}

// Counts the forced applies being awaited, over all pages together; the saving before them is not
// counted.
int& inFlight() {
  static int n = 0;
  return n;
}

// A replacement wins over the app. Without either, every member is empty, so the users below check
// each one before use.
LandingServices appServices() {
  if (override()) return *override();
  const shell::PageHost* host = shell::pageHost();
  core::AppController* app = host ? host->app() : nullptr;
  if (!app) return {};
  state::Container* container = host->container;
  return LandingServices{
      .settings = &app->landingSettings(),
      .store = &app->landingStore(),
      .isStarted = [container] { return container && container->read(state::isStartProvider); },
      .forceApply = [app] { return app->forceApplyProfileIfStarted(); },
  };
}

bool anyUsable(const profiles::LandingSettings& s) {
  for (const auto& p : s.list)
    if (landingUsable(p)) return true;
  return false;
}

// The id is the current time in microseconds as decimal text, counted up until no entry in the
// list has it.
std::string newId(const profiles::LandingSettings& s) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  // Two entries added within one microsecond still differ.
  for (;;) {
    const std::string id = std::to_string(micros);
    bool taken = false;
    for (const auto& p : s.list) taken = taken || p.id == id;
    if (!taken) return id;
    ++micros;
  }
}

// Any type but "http" becomes socks5, and a port that is not a number becomes 0, which
// landingUsable() rejects.
f::LandingProxy fromFields(const QVariantMap& m) {
  f::LandingProxy p;
  p.id = m.value("id").toString().toStdString();
  p.name = m.value("name").toString().toStdString();
  p.type = m.value("type").toString() == QLatin1String("http") ? f::LandingProxyType::http : f::LandingProxyType::socks5;
  p.server = m.value("server").toString().toStdString();
  p.port = m.value("port").toLongLong();
  p.username = m.value("username").toString().toStdString();
  p.password = f::Secret(m.value("password").toString().toStdString());
  return p;
}

}  // namespace

void setLandingServices(std::optional<LandingServices> services) { override() = std::move(services); }

// ---- Model ----

QVariant LandingProxyListModel::data(const QModelIndex& index, int role) const {
  // Refuses an invalid or outdated index, so the row below is within the list.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto& p = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case TitleRole: return q(landingTitle(p));
    case EntryIdRole: return q(p.id);
    case TypeLabelRole: return q(std::string(f::label(p.type)));
    case AddressRole: return q(landingAddress(p));
    case IsActiveRole: return activeId_ && *activeId_ == p.id;
    case UsableRole: return landingUsable(p);
    default: return {};
  }
}

QHash<int, QByteArray> LandingProxyListModel::roleNames() const {
  return {{EntryIdRole, "entryId"}, {TitleRole, "title"},       {TypeLabelRole, "typeLabel"},
          {AddressRole, "address"}, {IsActiveRole, "isActive"}, {UsableRole, "usable"}};
}

// The copy is swapped between the two reset calls, so a view never reads half-changed rows. The
// model does not watch the record and has to be reset after each change.
void LandingProxyListModel::reset(const profiles::LandingSettings& s) {
  beginResetModel();
  rows_ = s.list;
  activeId_ = s.activeId;
  endResetModel();
}

// ---- Page ----

LandingPageState::LandingPageState(QObject* parent) : QObject(parent), s_(appServices()) {}

profiles::LandingSettings& LandingPageState::record() const {
  if (s_.settings) return *s_.settings;
  // No app behind the page (a page made before the runtime): a record of
  // its own, which cannot be saved.
  static profiles::LandingSettings detached;
  return detached;
}

bool LandingPageState::enabled() const { return record().enabled; }
QString LandingPageState::activeId() const { return record().activeId ? q(*record().activeId) : QString(); }

int LandingPageState::persistsInFlight() { return inFlight(); }

void LandingPageState::redraw() {
  entries_.reset(record());
  emit changed();
}

void LandingPageState::open() {
  auto& r = record();
  if (s_.store) profiles::loadLandingSettings(r, *s_.store);
  // A record that is on without a usable entry is switched off and saved, with nothing applied
  // again.
  if (r.enabled && !anyUsable(r)) {
    r.enabled = false;
    r.activeId.reset();
    run(false);
  }
  loaded_ = true;
  redraw();
}

// Gives the form its values as text, with an empty port for 0. An unknown or empty id gives the
// blank form of a new socks5 entry.
QVariantMap LandingPageState::editorFields(const QString& id) const {
  for (const auto& p : record().list) {
    if (q(p.id) != id) continue;
    return {{"id", q(p.id)},
            {"name", q(p.name)},
            {"type", p.type == f::LandingProxyType::http ? "http" : "socks5"},
            {"server", q(p.server)},
            {"port", p.port > 0 ? QString::number(p.port) : QString()},
            {"username", q(p.username)},
            {"password", q(p.password.reveal())}};
  }
  return {{"id", QString()}, {"name", QString()}, {"type", "socks5"}, {"server", QString()},
          {"port", QString()}, {"username", QString()}, {"password", QString()}};
}

// Returns the trimmed entry, or an empty map after a toast when the server or port is wrong; the
// record is not touched. A new entry gets its id here, and addEntry() ignores one without an id.
QVariantMap LandingPageState::checkEditor(const QVariantMap& fields) {
  const QString server = fields.value("server").toString().trimmed();
  if (server.isEmpty()) {
    emit toast(texts().landingServerEmpty(), kError);
    return {};
  }
  const auto port = readLandingPort(fields.value("port").toString().toStdString());
  if (!port) {
    emit toast(texts().landingPortInvalid(), kError);
    return {};
  }
  QString id = fields.value("id").toString();
  if (id.isEmpty()) id = q(newId(record()));
  return {{"id", id},
          {"name", fields.value("name").toString().trimmed()},
          {"type", fields.value("type").toString() == QLatin1String("http") ? "http" : "socks5"},
          {"server", server},
          {"port", *port},
          // Taken as typed: blanks may belong to them.
          {"username", fields.value("username").toString()},
          {"password", fields.value("password").toString()}};
}

void LandingPageState::addEntry(const QVariantMap& entry) {
  auto& r = record();
  const f::LandingProxy p = fromFields(entry);
  if (p.id.empty()) return;
  // Read before the entry is added: only an entry that becomes the active one, while the proxy is
  // on, changes what is running.
  const bool noneActive = !r.activeId.has_value();
  r.list.push_back(p);
  if (noneActive) r.activeId = p.id;
  redraw();
  run(noneActive && r.enabled);
}

void LandingPageState::editEntry(const QVariantMap& entry) {
  auto& r = record();
  const f::LandingProxy p = fromFields(entry);
  const bool wasActive = r.activeId && *r.activeId == p.id;
  for (auto& e : r.list)
    if (e.id == p.id) {
      e = p;
      break;
    }
  redraw();
  run(wasActive && r.enabled);
}

void LandingPageState::deleteEntry(const QString& idText) {
  auto& r = record();
  const std::string id = idText.toStdString();
  // Read before the record may be switched off below. Deleting the last usable entry must still
  // apply the profile again, so that the proxy leaves it.
  const bool wasOn = r.enabled;
  std::erase_if(r.list, [&](const f::LandingProxy& p) { return p.id == id; });
  if (r.activeId && *r.activeId == id) {
    // With A active in A, B, C, deleting A makes B active.
    if (r.list.empty()) r.activeId.reset();
    else r.activeId = r.list.front().id;
  }
  if (!anyUsable(r)) {
    r.enabled = false;
    r.activeId.reset();
  }
  redraw();
  run(wasOn);
}

void LandingPageState::selectEntry(const QString& id) {
  auto& r = record();
  r.activeId = id.toStdString();
  redraw();
  run(r.enabled);
}

void LandingPageState::setEnabled(bool on) {
  auto& r = record();
  if (on && !anyUsable(r)) {
    emit toast(texts().landingNeedConfig(), kError);
    r.enabled = false;
    // Tells the page that the record is still off, although its switch was just turned on.
    redraw();
    run(false);
    return;
  }
  if (on) {
    bool activeUsable = false;
    for (const auto& p : r.list) activeUsable = activeUsable || (r.activeId && p.id == *r.activeId && landingUsable(p));
    // Keeps a usable active entry; otherwise the first usable one takes over. With A active but at
    // port 0 and B complete, B becomes active.
    if (!activeUsable)
      for (const auto& p : r.list)
        if (landingUsable(p)) {
          r.activeId = p.id;
          break;
        }
  }
  r.enabled = on;
  redraw();
  // Applied when switching off too, so the running profile drops the proxy.
  run(true);
}

// The task is dropped: a QCoro task starts at once and goes on without its handle. Saving comes
// before the first co_await, so it is done when this returns.
void LandingPageState::run(bool reapply) { persist(reapply); }

QCoro::Task<void> LandingPageState::persist(bool reapply) {
  // The page may be destroyed while the apply is awaited. This weak pointer tells so afterwards,
  // and the services are copied so that no member is needed after the wait.
  std::weak_ptr<int> life = life_;
  const LandingServices s = s_;
  profiles::LandingSettings& r = record();
  // A failed write would be lost at the next start: say so.
  const krav::Status saved = s.store ? profiles::saveLandingSettings(r, *s.store)
                                     : krav::Status(krav::Error::New("no settings store"));
  if (!saved) emit toast(texts().landingSaveFailed(), kError);
  if (!reapply || !s.forceApply) co_return;
  // Asked before the apply: the closing toast is only for a profile that was running when the
  // change was made.
  const bool started = s.isStarted && s.isStarted();
  ++inFlight();
  co_await s.forceApply();
  --inFlight();
  // Must come before the emit, which would otherwise use a destroyed page.
  if (!started || life.expired()) co_return;
  emit toast(profiles::activeLandingProxy(r) ? texts().landingSwitched() : texts().landingDisabled(), kSuccess);
}

}  // namespace tarvix::pages::landing
