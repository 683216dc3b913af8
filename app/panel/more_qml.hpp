// The panel's "More" page, the About page and the run-log page as QML
// types. Each lives as long as its page: work that ends after the page
// closed changes nothing and shows nothing. Messages leave as
// toast(message, type); an offered update as updateOffered(message, link).
#pragma once

#include "foundation/helpers.hpp"
#include "panel/run_log.hpp"
#include "panel/update_check.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QFuture>
#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::foundation {
class AppLogger;
}
namespace tarvix::state {
class PreferencesStore;
}

namespace tarvix::panel {

// What the three pages reach; the app fills it at start-up, tests put
// their own.
struct MoreServices {
  state::PreferencesStore* prefs = nullptr;
  // none: the app's default client (defaultPanelCaller).
  PanelCaller call;
  // none: foundation::launchExternal.
  std::function<QFuture<bool>(const QString&)> launch;
  // none: appVersion().
  std::function<std::string()> version;
  // none: AppLogger::instance().
  foundation::AppLogger* logger = nullptr;
  // The save dialog of the log export; none: nothing is exported.
  foundation::SaveDialog saveDialog;
  // none: the system clipboard.
  std::function<void(const QString&)> copy;
};
void setDefaultMoreServices(MoreServices services);
MoreServices& defaultMoreServices();

// The website's link: normalizeLink's https (no tg, which is the chat's).
std::optional<QString> websiteLinkToOpen(const QString& website);
// An update's download link: http or https with a host, else none.
std::optional<QString> updateLinkToOpen(const QString& link);
// Opens the update link when updateLinkToOpen allows it; false otherwise.
QFuture<bool> launchUpdateLink(const MoreServices& s, const QString& link);

// Whether the page that owns the work is still there.
struct MorePageLife {
  bool alive = true;
};

// The panel's "More" page.
class PanelMoreModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString website READ website NOTIFY stateChanged)
  Q_PROPERTY(QString version READ version NOTIFY stateChanged)
  Q_PROPERTY(QString aboutSubtitle READ aboutSubtitle NOTIFY stateChanged)
  Q_PROPERTY(bool started READ started NOTIFY stateChanged)

 public:
  explicit PanelMoreModel(QObject* parent = nullptr);
  ~PanelMoreModel() override;

  QString website() const { return website_.value_or(QString()); }
  QString version() const { return version_; }
  QString aboutSubtitle() const;
  bool started() const { return started_; }

  // The page was made: the cached then the fresh configuration, the
  // version.
  Q_INVOKABLE void start();
  // After the page's first frame: the quiet update check.
  Q_INVOKABLE void checkQuietly();
  Q_INVOKABLE void openWebsite();
  Q_INVOKABLE void openSupportChat();
  // The page is no longer shown (its route closed): late work shows
  // nothing.
  Q_INVOKABLE void leave() { life_->alive = false; }
  // The update dialog's "Update Now".
  Q_INVOKABLE void openUpdateLink(const QString& link) { (void)launchUpdateLink(s_, link); }

  QCoro::Task<void> refreshPanelConfigTask();
  QCoro::Task<UpdateOutcome> quietCheckTask();
  QCoro::Task<void> openWebsiteTask();
  QCoro::Task<void> supportChatTask();

 signals:
  void stateChanged();
  void toast(const QString& message, const QString& type);
  void updateOffered(const QString& message, const QString& link);

 private:
  QCoro::Task<void> openLink(QString link, QString notConfigured);
  void loadVersion();
  std::optional<QString> cachedWebsite() const;
  MoreServices s_;
  std::shared_ptr<MorePageLife> life_ = std::make_shared<MorePageLife>();
  std::optional<QString> website_;
  QString version_;
  bool started_ = false;
};

// The About page.
class AboutPageModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString versionLine READ versionLine NOTIFY stateChanged)
  Q_PROPERTY(bool checking READ checking NOTIFY stateChanged)
  Q_PROPERTY(int checksRun READ checksRun NOTIFY stateChanged)

 public:
  explicit AboutPageModel(QObject* parent = nullptr);
  ~AboutPageModel() override;

  QString versionLine() const { return version_.isEmpty() ? QStringLiteral("...") : QStringLiteral("v") + version_; }
  bool checking() const { return checking_; }
  int checksRun() const { return checksRun_; }

  Q_INVOKABLE void start();
  // "Check for updates": nothing while a check runs.
  Q_INVOKABLE void checkForUpdates();
  Q_INVOKABLE void leave() { life_->alive = false; }
  Q_INVOKABLE void openUpdateLink(const QString& link) { (void)launchUpdateLink(s_, link); }
  QCoro::Task<void> checkTask();

 signals:
  void stateChanged();
  void toast(const QString& message, const QString& type);
  void updateOffered(const QString& message, const QString& link);

 private:
  MoreServices s_;
  std::shared_ptr<MorePageLife> life_ = std::make_shared<MorePageLife>();
  QString version_;
  bool checking_ = false;
  int checksRun_ = 0;
};

// The run log: the app's log file as entries, newest first.
class RunLogModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
  Q_PROPERTY(bool issuesOnly READ issuesOnly WRITE setIssuesOnly NOTIFY stateChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
  Q_PROPERTY(int count READ count NOTIFY stateChanged)

 public:
  enum Role { HeadRole = Qt::UserRole + 1, RestRole, ToneRole, IssueRole, LineCountRole };

  explicit RunLogModel(QObject* parent = nullptr);
  ~RunLogModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  bool loading() const { return loading_; }
  bool issuesOnly() const { return issuesOnly_; }
  void setIssuesOnly(bool on);
  bool busy() const { return busy_; }
  int count() const { return static_cast<int>(shown_.size()); }
  const std::vector<RunLogEntry>& shown() const { return shown_; }

  // Reads the log again (the page's start and the refresh button).
  Q_INVOKABLE void load();
  Q_INVOKABLE void copy();
  Q_INVOKABLE void exportLog();
  Q_INVOKABLE void clearLog();
  // The copy's text, as copy() puts it on the clipboard.
  Q_INVOKABLE QString copiedText() const;
  Q_INVOKABLE void leave() { life_->alive = false; }

 signals:
  void stateChanged();
  void toast(const QString& message, const QString& type);
  // A load has ended (tests and the page wait on it).
  void loaded();

 private:
  foundation::AppLogger& logger();
  void readNow();
  void refilter();
  MoreServices s_;
  std::shared_ptr<MorePageLife> life_ = std::make_shared<MorePageLife>();
  std::vector<RunLogEntry> entries_;
  std::vector<RunLogEntry> shown_;
  bool loading_ = true;
  bool issuesOnly_ = true;
  bool busy_ = false;
};

}  // namespace tarvix::panel
