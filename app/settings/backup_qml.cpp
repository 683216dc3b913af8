/*
 * Turns the backup page's clicks and the WebDAV dialog's texts into provider writes and profile
 * tasks. Settings flow one way: the form and the setters write to the state container, its
 * listeners call back into the page model, and rebuild() derives the shown account, busy flag,
 * client and connection check from what it reads there. Each operation runs as a detached
 * coroutine that owns a share of what it needs from the page and ends in finished(). The services,
 * dialogs and timeouts come from SettingsHub, so its pointers have to be set before an operation
 * can start.
 */
#include "settings/backup_qml.hpp"

#include "core/coro.hpp"
#include "core/services.hpp"
#include "foundation/qtext.hpp"
#include "l10n/l10n_delegate.hpp"
#include "profiles/backup.hpp"
#include "settings/settings_qml.hpp"
#include "state/families.hpp"
#include "state/settings_notifiers.hpp"

#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include <regex>

namespace tarvix::settings {

namespace f = foundation;

namespace {

using foundation::qs;

// These names go out as the first argument of finished() and equal the names of the invokable
// methods that start the operations.
const QString kBackupToDav = QStringLiteral("backupToDav");
const QString kRestoreFromDav = QStringLiteral("restoreFromDav");
const QString kBackupToFile = QStringLiteral("backupToFile");
const QString kRestoreFromFile = QStringLiteral("restoreFromFile");

// The operations need the shell's backup tasks; without them (a build or
// test that has none) the page says so instead of failing silently.
bool servicesReady() {
  const auto& hub = SettingsHub::instance();
  if (hub.backups && hub.notices) return true;
  f::appLog("[backup] no backup services in this run", f::LogLevel::warning);
  return false;
}

}  // namespace

std::string checkDavAddress(const std::string& text) {
  static const std::regex scheme("^(http|https|ftp)://");
  if (text.empty() || !std::regex_search(text, scheme)) return l10n::appL10n().message(QStringLiteral("addressTip")).toStdString();
  return {};
}

// Only emptiness is an error; the text is not trimmed, so a single space counts as an account.
std::string checkDavAccount(const std::string& text) {
  auto& t = l10n::appL10n();
  return text.empty() ? t.emptyTip(t.account()).toStdString() : std::string();
}

std::string checkDavPassword(const std::string& text) {
  auto& t = l10n::appL10n();
  return text.empty() ? t.emptyTip(t.password()).toStdString() : std::string();
}

bool davAddressInClear(const std::string& uri) {
  const QUrl url(QString::fromStdString(uri));
  const QString scheme = url.scheme();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("ftp")) return false;
  // The host is compared by name first, because "localhost" and names such as "dav.localhost" are
  // not numeric addresses and would fail the parse below.
  const QString host = url.host().toLower();
  if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost"))) return false;
  QHostAddress addr;
  if (addr.setAddress(host) && addr.isLoopback()) return false;
  return true;
}

// Because the file name is fixed here, saving the dialog again also puts back "backup.zip" over a
// name chosen earlier through setFileName().
f::DAVProps davPropsOf(const std::string& uri, const std::string& user, const std::string& password) {
  return f::DAVProps{.uri = uri, .user = user, .password = f::Secret(password), .fileName = "backup.zip"};
}

std::optional<profiles::RestoreOption> restoreOptionOf(const QString& name) {
  if (name == QLatin1String("all")) return profiles::RestoreOption::all;
  if (name == QLatin1String("onlyProfiles")) return profiles::RestoreOption::onlyProfiles;
  return std::nullopt;
}

// ---- The page ----

BackupPageModel::BackupPageModel(QObject* parent) : QObject(parent) {
  // The hub may have no container; c_ is then null, attach() does nothing and the page stays
  // unbound.
  c_ = SettingsHub::instance().container;
  attach();
}

BackupPageModel::BackupPageModel(state::Container& c, QObject* parent) : QObject(parent), c_(&c) { attach(); }

// Running coroutines hold alive_ weakly and test expired() before they touch the page, so no
// lasting copy of this shared pointer may be kept elsewhere.
BackupPageModel::~BackupPageModel() { *alive_ = false; }

void BackupPageModel::attach() {
  if (!c_) return;
  subs_.push_back(c_->listen(state::davSettingProvider, state::Listener<std::optional<f::DAVProps>>(
                                                            [this](const auto&, const auto&) { rebuild(); })));
  // The loading flag goes through rebuild() too, so the start and the end of a backup each bring a
  // new client and a new check.
  subs_.push_back(c_->listen(state::loadingProvider(f::LoadingTag::backup_restore),
                             state::Listener<bool>([this](const auto&, const auto&) { rebuild(); })));
  // The selector narrows this to one field of the app settings. The signal is enough, because
  // restoreStrategy() reads the container on every call and nothing is cached.
  subs_.push_back(c_->listen(
      state::appSettingProvider.select([](const f::AppSettingProps& p) { return p.restoreStrategy; }),
      state::Listener<f::RestoreStrategy>([this](const auto&, const auto&) { emit restoreStrategyChanged(); })));
  rebuild();
}

// Every build with a bound account makes a new client and so a new check;
// an older client's late answer changes nothing.
void BackupPageModel::rebuild() {
  props_ = c_->read(state::davSettingProvider);
  const bool busy = c_->read(state::loadingProvider(f::LoadingTag::backup_restore));
  // busyChanged is sent only on a real change, since rebuild() also runs when just the account was
  // edited.
  if (busy != busy_) {
    busy_ = busy;
    emit busyChanged();
  }
  // This drops only the page's share of the old client; a coroutine still using it keeps it alive.
  client_.reset();
  connectivity_ = QStringLiteral("checking");
  if (props_) {
    client_ = std::make_shared<profiles::DavClient>(*props_, SettingsHub::instance().davTimeouts);
    ++checks_;
    std::weak_ptr<profiles::DavClient> current = client_;
    // The lambda captures nothing and gets everything as parameters: these are copied into the
    // coroutine's frame, whereas captures would die with the temporary lambda at the first
    // suspension.
    core::detach([](std::shared_ptr<profiles::DavClient> client, std::weak_ptr<profiles::DavClient> current,
                    std::weak_ptr<bool> alive, BackupPageModel* self) -> QCoro::Task<void> {
      auto ping = client->ping();
      const bool ok = co_await std::move(ping);
      if (alive.expired() || current.lock() != client) co_return;
      self->connectivity_ = ok ? QStringLiteral("ok") : QStringLiteral("failed");
      emit self->connectivityChanged();
    }(client_, current, alive_, this));
  }
  // Sent after the fields are set, so a handler that reads several properties sees one consistent
  // state.
  emit changed();
  emit connectivityChanged();
}

QString BackupPageModel::user() const { return props_ ? QString::fromStdString(props_->user) : QString(); }
QString BackupPageModel::fileName() const { return props_ ? QString::fromStdString(props_->fileName) : QString(); }

QString BackupPageModel::restoreStrategy() const {
  if (!c_) return QStringLiteral("compatible");
  return qs(f::enumName(c_->read(state::appSettingProvider).restoreStrategy));
}

// The message key is joined from the name: "override" looks up "restoreStrategy_override". A new
// strategy therefore needs a message under that key.
QString BackupPageModel::restoreStrategyTextOf(const QString& name) const {
  return l10n::appL10n().message(QStringLiteral("restoreStrategy_") + name);
}

QString BackupPageModel::restoreStrategyText() const { return restoreStrategyTextOf(restoreStrategy()); }

// The names must be ones that enumFromName knows, or setRestoreStrategy() will refuse them.
QStringList BackupPageModel::restoreStrategies() const {
  return {QStringLiteral("compatible"), QStringLiteral("override")};
}

// Without a bound account there is nothing to rename and the call is ignored. Otherwise the write
// comes back through the account listener, which rebuilds the client with the new name.
void BackupPageModel::setFileName(const QString& name) {
  if (!c_ || !c_->read(state::davSettingProvider)) return;
  c_->notifier(state::davSettingProvider).updateState([&name](const std::optional<f::DAVProps>& p) {
    return p ? std::optional<f::DAVProps>(p->with(&f::DAVProps::fileName, name.toStdString())) : std::nullopt;
  });
}

// False means an unknown name or no container, with nothing written. The change signal comes from
// the listener in attach(), not from here.
bool BackupPageModel::setRestoreStrategy(const QString& name) {
  const auto s = f::enumFromName<f::RestoreStrategy>(name.toStdString());
  if (!s || !c_) return false;
  c_->notifier(state::appSettingProvider).updateState([s](const f::AppSettingProps& p) {
    return p.with(&f::AppSettingProps::restoreStrategy, *s);
  });
  return true;
}

void BackupPageModel::report(const QString& operation, bool success) { emit finished(operation, success); }

// The operations hold their client: a rebuild while they run (the busy
// flag itself starts one) replaces the page's client, not theirs.
void BackupPageModel::backupToDav() {
  // A refused start still emits finished() with false, so the caller gets an answer either way.
  if (!client_ || !servicesReady()) return report(kBackupToDav, false);
  auto& hub = SettingsHub::instance();
  // The client is shared, but backups and notices are raw pointers from the hub and must outlive
  // the running operation.
  core::detach([](std::shared_ptr<profiles::DavClient> client, profiles::Backups* backups, core::Notices* notices,
                  std::weak_ptr<bool> alive, BackupPageModel* self) -> QCoro::Task<void> {
    auto run = profiles::backupToDav(*client, *backups, *notices);
    const bool ok = co_await std::move(run);
    // If the page is gone by now, the backup has still run to its end; only the report is dropped.
    if (!alive.expired()) self->report(kBackupToDav, ok);
  }(client_, hub.backups, hub.notices, alive_, this));
}

void BackupPageModel::restoreFromDav(const QString& option) {
  const auto opt = restoreOptionOf(option);
  if (!opt || !client_ || !servicesReady()) return report(kRestoreFromDav, false);
  auto& hub = SettingsHub::instance();
  core::detach([](std::shared_ptr<profiles::DavClient> client, profiles::Backups* backups, core::Notices* notices,
                  profiles::RestoreOption opt, std::weak_ptr<bool> alive, BackupPageModel* self) -> QCoro::Task<void> {
    // The task asks for the option through a callback; the page already has the choice, so the
    // callback just returns it.
    auto run = profiles::restoreFromDav(*client, *backups, *notices, [opt] { return std::optional(opt); });
    const bool ok = co_await std::move(run);
    if (!alive.expired()) self->report(kRestoreFromDav, ok);
  }(client_, hub.backups, hub.notices, *opt, alive_, this));
}

// No client is needed here, so a file backup works without a bound account.
void BackupPageModel::backupToFile() {
  if (!servicesReady()) return report(kBackupToFile, false);
  auto& hub = SettingsHub::instance();
  // The dialog is copied from the hub into the coroutine, so moving it on leaves the hub's own for
  // the next run.
  core::detach([](profiles::Backups* backups, core::Notices* notices, f::SaveDialog dialog,
                  std::weak_ptr<bool> alive, BackupPageModel* self) -> QCoro::Task<void> {
    auto run = backups->backupToFile(*notices, std::move(dialog));
    const bool ok = co_await std::move(run);
    if (!alive.expired()) self->report(kBackupToFile, ok);
  }(hub.backups, hub.notices, hub.saveDialog, alive_, this));
}

void BackupPageModel::restoreFromFile(const QString& option) {
  const auto opt = restoreOptionOf(option);
  // An unknown option is turned away before any dialog can open.
  if (!opt || !servicesReady()) return report(kRestoreFromFile, false);
  auto& hub = SettingsHub::instance();
  core::detach([](profiles::Backups* backups, core::Notices* notices, f::OpenDialog dialog,
                  profiles::RestoreOption opt, std::weak_ptr<bool> alive, BackupPageModel* self) -> QCoro::Task<void> {
    auto run = backups->restoreFromFile(*notices, [opt] { return std::optional(opt); }, std::move(dialog));
    const bool ok = co_await std::move(run);
    if (!alive.expired()) self->report(kRestoreFromFile, ok);
  }(hub.backups, hub.notices, hub.openDialog, *opt, alive_, this));
}

// ---- The WebDAV dialog ----

DavSettingsForm::DavSettingsForm(QObject* parent) : QObject(parent) {
  // The settings are read once, when the form is made. Its properties are constant, so later
  // changes to the account do not show in an open form.
  c_ = SettingsHub::instance().container;
  if (c_) start_ = c_->read(state::davSettingProvider);
}

DavSettingsForm::DavSettingsForm(state::Container& c, QObject* parent) : QObject(parent), c_(&c) {
  start_ = c.read(state::davSettingProvider);
}

QString DavSettingsForm::address() const { return start_ ? QString::fromStdString(start_->uri) : QString(); }
QString DavSettingsForm::account() const { return start_ ? QString::fromStdString(start_->user) : QString(); }
QString DavSettingsForm::password() const {
  return start_ ? QString::fromStdString(start_->password.reveal()) : QString();
}

// The messages keep the order address, account, password. For "nas", "" and "x" the first two
// entries hold a message and the third is "".
QStringList DavSettingsForm::check(const QString& address, const QString& account, const QString& password) const {
  return {QString::fromStdString(checkDavAddress(address.toStdString())),
          QString::fromStdString(checkDavAccount(account.toStdString())),
          QString::fromStdString(checkDavPassword(password.toStdString()))};
}

QString DavSettingsForm::clearTextWarning(const QString& address) const {
  if (!checkDavAddress(address.toStdString()).empty() || !davAddressInClear(address.toStdString())) return {};
  return l10n::appL10n().message(QStringLiteral("davClearTextWarning"));
}

bool DavSettingsForm::save(const QString& address, const QString& account, const QString& password) {
  // The same check as the dialog shows, repeated so that nothing invalid is stored. The clear-text
  // warning is not part of it and does not block saving.
  for (const QString& m : check(address, account, password))
    if (!m.isEmpty()) return false;
  if (!c_) return false;
  c_->notifier(state::davSettingProvider)
      .setState(std::optional<f::DAVProps>(davPropsOf(address.toStdString(), account.toStdString(), password.toStdString())));
  return true;
}

// Storing an empty optional makes the page's next rebuild() leave it without a client, after which
// both WebDAV operations report false.
void DavSettingsForm::remove() {
  if (c_) c_->notifier(state::davSettingProvider).setState(std::optional<f::DAVProps>());
}

}  // namespace tarvix::settings
