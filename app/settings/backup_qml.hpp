// The backup and recovery page: the bound WebDAV account with its
// connectivity dot, the remote file name, the four operations and the
// restore strategy; and the WebDAV settings dialog's form. The operations
// are the profiles' backup tasks; the page only starts them and shows the
// shared busy flag.
#pragma once

#include "foundation/settings.hpp"
#include "profiles/webdav.hpp"
#include "state/state.hpp"

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::settings {

// The dialog's checks: "" when valid. The address must begin with
// "http://", "https://" or "ftp://" (case-sensitive).
std::string checkDavAddress(const std::string& text);
std::string checkDavAccount(const std::string& text);
std::string checkDavPassword(const std::string& text);
// A plain-text address (http or ftp) to a host other than this machine:
// the password may travel in the clear. Saved anyway, with a warning.
bool davAddressInClear(const std::string& uri);
// What Save stores: the texts as typed, the file name always "backup.zip".
foundation::DAVProps davPropsOf(const std::string& uri, const std::string& user, const std::string& password);

// "all" or "onlyProfiles"; none for any other text.
std::optional<profiles::RestoreOption> restoreOptionOf(const QString& name);

class BackupPageModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool bound READ bound NOTIFY changed)
  Q_PROPERTY(QString user READ user NOTIFY changed)
  Q_PROPERTY(QString fileName READ fileName NOTIFY changed)
  // "checking", "ok" or "failed" (the dot).
  Q_PROPERTY(QString connectivity READ connectivity NOTIFY connectivityChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(QString restoreStrategy READ restoreStrategy NOTIFY restoreStrategyChanged)
  Q_PROPERTY(QString restoreStrategyText READ restoreStrategyText NOTIFY restoreStrategyChanged)
  Q_PROPERTY(QStringList restoreStrategies READ restoreStrategies CONSTANT)
  // Checks started so far (each build with a bound account starts one).
  Q_PROPERTY(int checks READ checks NOTIFY connectivityChanged)
 public:
  explicit BackupPageModel(QObject* parent = nullptr);
  explicit BackupPageModel(state::Container& c, QObject* parent = nullptr);
  ~BackupPageModel() override;

  bool bound() const { return props_.has_value(); }
  QString user() const;
  QString fileName() const;
  QString connectivity() const { return connectivity_; }
  bool busy() const { return busy_; }
  QString restoreStrategy() const;
  QString restoreStrategyText() const;
  QStringList restoreStrategies() const;
  int checks() const { return checks_; }

  // A returned name replaces the file name alone.
  Q_INVOKABLE void setFileName(const QString& name);
  Q_INVOKABLE QString restoreStrategyTextOf(const QString& name) const;
  Q_INVOKABLE bool setRestoreStrategy(const QString& name);
  // The operations; each ends with `finished(operation, shownSuccess)`.
  Q_INVOKABLE void backupToDav();
  Q_INVOKABLE void restoreFromDav(const QString& option);
  Q_INVOKABLE void backupToFile();
  Q_INVOKABLE void restoreFromFile(const QString& option);

 signals:
  void changed();
  void connectivityChanged();
  void busyChanged();
  void restoreStrategyChanged();
  void finished(const QString& operation, bool success);

 private:
  void attach();
  void rebuild();
  void report(const QString& operation, bool success);
  state::Container* c_ = nullptr;
  std::optional<foundation::DAVProps> props_;
  std::shared_ptr<profiles::DavClient> client_;
  QString connectivity_ = QStringLiteral("checking");
  bool busy_ = false;
  int checks_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<state::ProviderSubscription> subs_;
};

class DavSettingsForm : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Settings were given: Delete is offered.
  Q_PROPERTY(bool hasSettings READ hasSettings CONSTANT)
  Q_PROPERTY(QString address READ address CONSTANT)
  Q_PROPERTY(QString account READ account CONSTANT)
  Q_PROPERTY(QString password READ password CONSTANT)
 public:
  explicit DavSettingsForm(QObject* parent = nullptr);
  explicit DavSettingsForm(state::Container& c, QObject* parent = nullptr);

  bool hasSettings() const { return start_.has_value(); }
  QString address() const;
  QString account() const;
  QString password() const;

  // The three fields' messages ("" when valid).
  Q_INVOKABLE QStringList check(const QString& address, const QString& account, const QString& password) const;
  // The warning shown with a plain-text address to another host, else "".
  Q_INVOKABLE QString clearTextWarning(const QString& address) const;
  // Stores the account when all three are valid; false otherwise.
  Q_INVOKABLE bool save(const QString& address, const QString& account, const QString& password);
  // Unbinds the server.
  Q_INVOKABLE void remove();

 private:
  state::Container* c_ = nullptr;
  std::optional<foundation::DAVProps> start_;
};

}  // namespace tarvix::settings
