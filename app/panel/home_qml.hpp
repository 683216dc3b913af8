// The signed-in panel home as QML sees it: the connect page, the account
// page, the announcements and the notice dialog's image. Each page's model
// works while its page is shown (`active`); work that ends after the page
// went changes nothing.
#pragma once

#include "common/result.hpp"
#include "foundation/enums.hpp"
#include "panel/api_helper.hpp"
#include "panel/home_rules.hpp"
#include "state/state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <boost/json/object.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvix::state {
class PreferencesStore;
class SecretStore;
}  // namespace tarvix::state

namespace tarvix::panel {

// What the home pages reach, installed by the shell. The plan status, the
// status refresh and the account sync are the panel sync's; until it is
// wired the stand-ins below ask "sync" and cache the answer.
struct PanelHomeServices {
  state::Container* container = nullptr;
  state::Scheduler* scheduler = nullptr;
  state::PreferencesStore* prefs = nullptr;
  state::SecretStore* secrets = nullptr;
  std::function<QCoro::Task<void>(bool start, bool isInit)> updateStatus;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // One panel action (callPanel through the default client).
  std::function<QCoro::Task<krav::Result<boost::json::object>>(PanelCall)> call;
  // Opens a web link in the browser; false when it could not.
  std::function<QCoro::Task<bool>(std::string link)> openBrowser;
  std::function<foundation::SubscriptionStatus()> planStatus;
  // The connect page's dialog refresh: sync, cache, the new status.
  std::function<QCoro::Task<foundation::SubscriptionStatus>()> refreshStatusOnly;
  // The account page's sync (toasts when asked); true when the panel answered.
  std::function<QCoro::Task<bool>(bool showToasts)> panelSync;
  // Syncs when the user comes back from the web store.
  std::function<void()> armStoreReturn;
  std::function<QCoro::Task<krav::Status>()> signOut;
  std::function<void(const std::string& text)> appLog;
};

// Fills what the shell left empty: callPanel, the stand-ins of the sync.
void completeHomeServices(PanelHomeServices& s);

class PanelHomeHub : public QObject {
  Q_OBJECT
 public:
  static PanelHomeHub& instance();
  void install(std::shared_ptr<PanelHomeServices> services);
  void uninstall() { install(nullptr); }
  std::shared_ptr<PanelHomeServices> shared() const { return services_; }

  // One subscription status dialog at a time, across the pages.
  bool statusDialogOpen = false;
  // The account page's reminder is on screen or being opened.
  bool reminderOpen = false;
  // Asks the account page to sync again (raised after the store).
  bool dataRefreshed() const { return dataRefreshed_; }
  void setDataRefreshed(bool on);

 signals:
  void servicesChanged();
  void dataRefreshedChanged();

 private:
  std::shared_ptr<PanelHomeServices> services_;
  bool dataRefreshed_ = false;
};

// The store entry shared by the pages: the in-app store unless the panel
// is an sspanel one, whose web store opens in the browser.
class PanelStoreEntry : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // "inApp", "homepage", or "" when the cached configuration is unreadable.
  static QString routeOf(PanelHomeServices& s);
  // The web store: toasts on failure, the return watcher armed after the
  // browser opened.
  static QCoro::Task<void> openHomepage(std::shared_ptr<PanelHomeServices> s, std::shared_ptr<bool> mounted,
                                        std::function<void(QString kind, QString text)> toast);
};

// ---- Connect page ----

class PanelConnectModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(QString title READ title NOTIFY titleChanged)
  Q_PROPERTY(bool started READ started NOTIFY changed)
  Q_PROPERTY(bool connecting READ connecting NOTIFY changed)
  // "connecting", "connected" or "disconnected".
  Q_PROPERTY(QString statusKey READ statusKey NOTIFY changed)
  // The run time while started, else "".
  Q_PROPERTY(QString uptime READ uptime NOTIFY changed)
  Q_PROPERTY(QString nodeLabel READ nodeLabel NOTIFY changed)
 public:
  explicit PanelConnectModel(QObject* parent = nullptr);
  ~PanelConnectModel() override;

  bool active() const { return active_; }
  void setActive(bool on);
  QString title() const { return title_; }
  bool started() const;
  bool connecting() const;
  QString statusKey() const;
  QString uptime() const;
  QString nodeLabel() const;

  // The connect button: stop, start, or the status dialog.
  Q_INVOKABLE void tap();
  // The first frame: the app name at once (the page asks for the notice
  // 800 ms later).
  Q_INVOKABLE void showPanelAppName();
  Q_INVOKABLE void fetchPanelAlert();
  Q_INVOKABLE void dismissPanelAlertToday();
  Q_INVOKABLE void refreshStatus();
  Q_INVOKABLE void statusDialogClosed();
  Q_INVOKABLE void openStore();

  Q_INVOKABLE static QString formatUptime(const QVariant& millis);

 signals:
  void activeChanged();
  void titleChanged();
  void changed();
  void statusDialogRequested(const QString& status);
  void statusRefreshed(const QString& status);
  void noticeReady(const QString& content, const QString& image, const QString& title);
  void inAppStoreRequested();
  void toast(const QString& kind, const QString& text);

 private:
  void rebuild();
  QCoro::Task<void> alertTask();

  bool active_ = false;
  // This page opened the status dialog now on screen.
  bool ownsDialog_ = false;
  QString title_ = QStringLiteral("Tessarvind");
  std::shared_ptr<PanelHomeServices> held_;
  std::vector<state::ProviderSubscription> subs_;
  std::shared_ptr<bool> mounted_ = std::make_shared<bool>(false);
  QMetaObject::Connection servicesLink_;
};

// ---- Account page ----

class PanelAccountModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool syncInProgress READ syncInProgress NOTIFY changed)
  Q_PROPERTY(QString greeting READ greeting NOTIFY changed)
  // The plan card's values (planCardOf).
  Q_PROPERTY(QVariantMap card READ card NOTIFY changed)
 public:
  explicit PanelAccountModel(QObject* parent = nullptr);
  ~PanelAccountModel() override;

  bool active() const { return active_; }
  void setActive(bool on);
  bool loading() const { return loading_; }
  bool syncInProgress() const { return syncing_; }
  QString greeting() const;
  QVariantMap card() const;

  // After the first frame: a silent sync, then the reminder when the plan
  // is not active. The bar's pages are all made at start: the sync waits
  // until the account page is the current page.
  Q_INVOKABLE void firstFrame();
  // The refresh button and pull-to-refresh.
  Q_INVOKABLE void refresh();
  // The status dialog's refresh.
  Q_INVOKABLE void refreshStatus();
  Q_INVOKABLE void statusDialogClosed();
  Q_INVOKABLE void openStore();
  // The store flow ended: sync again, silently.
  Q_INVOKABLE void storeClosed();
  Q_INVOKABLE void signOut();
  // Reads the cache again (the page's plan).
  Q_INVOKABLE void readPlan();

  static QVariantMap cardMap(const PlanCard& card);

 signals:
  void activeChanged();
  void changed();
  void statusDialogRequested(const QString& status);
  void statusRefreshed(const QString& status);
  void inAppStoreRequested();
  void toast(const QString& kind, const QString& text);

 private:
  void rebuild();
  void firstSync();
  QCoro::Task<void> sync(bool showToasts, bool showDialog, bool remind);

  bool active_ = false;
  bool ownsDialog_ = false;
  bool loading_ = true;
  bool syncing_ = false;
  std::optional<UserPlan> plan_;
  std::shared_ptr<PanelHomeServices> held_;
  std::shared_ptr<bool> mounted_ = std::make_shared<bool>(false);
  QMetaObject::Connection servicesLink_, refreshLink_;
  std::optional<state::ProviderSubscription> shownSub_;
};

// ---- Announcements ----

class AnnouncementsModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY loadingChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  enum Role { KeyRole = Qt::UserRole + 1, TitleRole, ContentRole, DateRole, EntranceRole };
  explicit AnnouncementsModel(QObject* parent = nullptr);
  ~AnnouncementsModel() override;

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(items_.size()); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  bool active() const { return active_; }
  void setActive(bool on);
  bool isLoading() const { return loading_; }
  int count() const { return int(items_.size()); }

  // Loads the announcements; several loads may run, the last answer wins.
  Q_INVOKABLE void fetchNotices();

 signals:
  void activeChanged();
  void loadingChanged();
  void countChanged();

 private:
  QCoro::Task<void> load();
  void setLoading(bool on);

  bool active_ = false;
  bool ownsDialog_ = false;
  bool loading_ = true;
  std::vector<Announcement> items_;
  std::shared_ptr<bool> mounted_ = std::make_shared<bool>(false);
};

// ---- The notice's picture ----

// A picture through the app's bounded image cache (http and https only,
// size and time limits): `source` once it is on disk, `failed` otherwise.
class PanelCachedImage : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
  Q_PROPERTY(QUrl source READ source NOTIFY stateChanged)
  Q_PROPERTY(bool failed READ failed NOTIFY stateChanged)
 public:
  using QObject::QObject;
  QString url() const { return url_; }
  void setUrl(const QString& url);
  QUrl source() const { return source_; }
  bool failed() const { return failed_; }

 signals:
  void urlChanged();
  void stateChanged();

 private:
  QString url_;
  QUrl source_;
  bool failed_ = false;
};

}  // namespace tarvix::panel
