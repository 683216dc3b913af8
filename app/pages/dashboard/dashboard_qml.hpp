// The dashboard's C++ under its QML: the board (the cards shown, in order,
// as a list model), the cards' inputs, the start button and the memory
// figure. Each reads the providers of the app's container; actions on the
// core go through DashboardServices, made from the shell's page host in
// the app and given by the tests otherwise.
#pragma once

#include "core/timing.hpp"
#include "foundation/channel.hpp"
#include "foundation/enums.hpp"
#include "foundation/state.hpp"
#include "pages/dashboard/board.hpp"
#include "state/state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix::shell {
class StartButtonState;
}

namespace tarvix::pages::dashboard {

struct DashboardServices {
  state::Container* container = nullptr;
  state::Scheduler* scheduler = nullptr;
  // The platform whose card lists apply (the running one in the app).
  foundation::SupportPlatform platform = foundation::SupportPlatform::Linux;
  std::function<void()> restartCore;
  // start, and whether the core is not initialised yet.
  std::function<void(bool, bool)> updateStatus;
  std::function<void()> forceGc;
  // The core's memory figure (a decimal text); done(none) when the core
  // gave no answer.
  std::function<void(std::function<void(std::optional<std::string>)>)> coreMemory;
  // Makes the group the current profile's current group.
  std::function<void(const std::string&)> setCurrentGroup;
  // The app process's resident memory in bytes.
  std::function<std::int64_t()> appMemory;
};

// The services the pages made now get: the test ones when set, else those
// of the shell's page host; none without either.
std::optional<DashboardServices> currentDashboardServices();
void setDashboardServicesForTesting(std::optional<DashboardServices> services);
// VmRSS of this process, in bytes; 0 when unreadable.
std::int64_t residentMemoryBytes();

// The outbound mode as the mode cards set it: the core patch's mode, for
// global also "GLOBAL" as the current group, then a new IP check.
void changeMode(const DashboardServices& s, foundation::Mode mode);
// The confirmation confirmRestartCore asks for: none while connecting.
std::optional<std::string> restartPromptKey(foundation::CoreStatus status);

// ---- The board ----

class DashboardBoard : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool editing READ editing NOTIFY editingChanged)
  Q_PROPERTY(int columns READ columns NOTIFY layoutChanged)
  Q_PROPERTY(double spacing READ spacing NOTIFY layoutChanged)
  Q_PROPERTY(double textScale READ textScale WRITE setTextScale NOTIFY layoutChanged)
  Q_PROPERTY(QStringList kinds READ kinds NOTIFY kindsChanged)
  Q_PROPERTY(QStringList addable READ addable NOTIFY kindsChanged)
  Q_PROPERTY(QString coreStatus READ coreStatus NOTIFY coreStatusChanged)
  Q_PROPERTY(QString platform READ platform WRITE setPlatform NOTIFY kindsChanged)
 public:
  enum Role { KindRole = Qt::UserRole + 1, SpanRole, UnitsRole, CardHeightRole };
  explicit DashboardBoard(QObject* parent = nullptr);
  // Over given services (the tests' and the C++ users').
  DashboardBoard(DashboardServices services, QObject* parent = nullptr);
  ~DashboardBoard() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  bool editing() const { return editing_; }
  int columns() const;
  double spacing() const { return dashboardSpacing(textScale_); }
  double textScale() const { return textScale_; }
  void setTextScale(double scale);
  QStringList kinds() const;
  QStringList addable() const;
  QString coreStatus() const;
  QString platform() const;
  void setPlatform(const QString& name);

  // The height of a card of so many units at the current text scale.
  Q_INVOKABLE double cardHeight(int units) const { return dashboardCardHeight(units, textScale_); }
  Q_INVOKABLE int spanOf(const QString& kind) const;
  Q_INVOKABLE int unitsOf(const QString& kind) const;
  // Stores the order as dashboardWidgets (kinds the platform lacks and
  // unknown names left out); an unchanged list writes nothing.
  Q_INVOKABLE void saveOrder(const QStringList& kinds);
  // Flips the edit flag; the page saves before leaving edit mode.
  Q_INVOKABLE void toggleEditMode();
  // The message key of confirmRestartCore's question; "" while connecting.
  Q_INVOKABLE QString restartPrompt() const;
  Q_INVOKABLE void restartCore();
  // Writes of the order so far (for tests).
  Q_INVOKABLE int saves() const { return saves_; }
  // The page's first drawn frame: logged once a process ("[dashboard]
  // first frame", the start-up benchmark's mark).
  Q_INVOKABLE void markFirstFrame();

 signals:
  void editingChanged();
  void layoutChanged();
  void kindsChanged();
  void coreStatusChanged();

 private:
  void init();
  void take(const foundation::DashboardState& s);
  std::optional<DashboardServices> s_;
  std::vector<foundation::DashboardWidget> stored_;
  std::vector<foundation::DashboardWidget> shown_;
  double contentWidth_ = 0;
  double textScale_ = 1;
  bool editing_ = false;
  int saves_ = 0;
  foundation::CoreStatus status_ = foundation::CoreStatus::disconnected;
  state::ProviderSubscription stateSub_, statusSub_;
};

// ---- The cards' inputs ----

// The process's memory figure: app plus core memory in bytes, refreshed
// after the next turn and then 2 s after each refresh, from the first
// memory card on.
class MemoryFigure {
 public:
  static MemoryFigure& instance();
  void start(const DashboardServices& s);
  std::int64_t value() const { return value_; }
  // Told on every change.
  std::function<void()> onChanged;
  int refreshes() const { return refreshes_; }
  static constexpr std::chrono::milliseconds kInterval{2000};

 private:
  void refresh();
  std::optional<DashboardServices> s_;
  std::int64_t value_ = 0;
  int refreshes_ = 0;
  bool running_ = false;
};

class DashboardCards : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString speedText READ speedText NOTIFY trafficChanged)
  Q_PROPERTY(QVariantList speedPoints READ speedPoints NOTIFY trafficChanged)
  Q_PROPERTY(double totalUp READ totalUp NOTIFY totalChanged)
  Q_PROPERTY(double totalDown READ totalDown NOTIFY totalChanged)
  Q_PROPERTY(QString totalUpValue READ totalUpValue NOTIFY totalChanged)
  Q_PROPERTY(QString totalUpUnit READ totalUpUnit NOTIFY totalChanged)
  Q_PROPERTY(QString totalDownValue READ totalDownValue NOTIFY totalChanged)
  Q_PROPERTY(QString totalDownUnit READ totalDownUnit NOTIFY totalChanged)
  // "loading" (none yet), "none" (empty: no network) or "address".
  Q_PROPERTY(QString localIpState READ localIpState NOTIFY localIpChanged)
  Q_PROPERTY(QString localIp READ localIp NOTIFY localIpChanged)
  Q_PROPERTY(QString mode READ mode NOTIFY settingsChanged)
  Q_PROPERTY(bool tunEnabled READ tunEnabled NOTIFY settingsChanged)
  Q_PROPERTY(bool systemProxy READ systemProxy NOTIFY settingsChanged)
  Q_PROPERTY(bool vpnEnabled READ vpnEnabled NOTIFY settingsChanged)
  Q_PROPERTY(QString memoryValue READ memoryValue NOTIFY memoryChanged)
  Q_PROPERTY(QString memoryUnit READ memoryUnit NOTIFY memoryChanged)
  Q_PROPERTY(double memoryBytes READ memoryBytes NOTIFY memoryChanged)
  // "address", "loading" or "timeout", in this priority.
  Q_PROPERTY(QString detectionState READ detectionState NOTIFY detectionChanged)
  Q_PROPERTY(QString detectionIp READ detectionIp NOTIFY detectionChanged)
  Q_PROPERTY(QString detectionFlag READ detectionFlag NOTIFY detectionChanged)
 public:
  explicit DashboardCards(QObject* parent = nullptr);
  DashboardCards(DashboardServices services, QObject* parent = nullptr);
  ~DashboardCards() override;

  QString speedText() const;
  QVariantList speedPoints() const;
  double totalUp() const { return total_.up; }
  double totalDown() const { return total_.down; }
  QString totalUpValue() const;
  QString totalUpUnit() const;
  QString totalDownValue() const;
  QString totalDownUnit() const;
  QString localIpState() const;
  QString localIp() const;
  QString mode() const;
  bool tunEnabled() const { return patch_.tun.enable; }
  bool systemProxy() const { return systemProxy_; }
  bool vpnEnabled() const { return vpn_; }
  QString memoryValue() const;
  QString memoryUnit() const;
  double memoryBytes() const { return double(MemoryFigure::instance().value()); }
  QString detectionState() const;
  QString detectionIp() const;
  QString detectionFlag() const;

  Q_INVOKABLE void changeMode(const QString& mode);
  Q_INVOKABLE void setTunEnabled(bool on);
  Q_INVOKABLE void setSystemProxy(bool on);
  Q_INVOKABLE void setVpnEnabled(bool on);
  // The memory card's tap: the core collects garbage; nothing is shown.
  Q_INVOKABLE void forceGc();
  // The memory card's creation starts the figure's loop (once a process).
  Q_INVOKABLE void startMemory();

 signals:
  void trafficChanged();
  void totalChanged();
  void localIpChanged();
  void settingsChanged();
  void memoryChanged();
  void detectionChanged();

 private:
  void listen();
  std::optional<DashboardServices> s_;
  std::vector<foundation::Traffic> samples_;
  foundation::Traffic total_;
  std::optional<std::string> localIp_;
  foundation::VortaConfig patch_;
  bool systemProxy_ = false;
  bool vpn_ = false;
  foundation::NetworkDetectionState detection_;
  std::vector<state::ProviderSubscription> subs_;
};

// ---- The start button ----

// The floating start button: shown while there are profiles; its own
// started flag follows isStartProvider and flips at once on a press; the
// start or stop goes out 300 ms after the last press of a burst.
class StartButtonModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
  Q_PROPERTY(bool started READ started NOTIFY startedChanged)
  Q_PROPERTY(QString uptime READ uptime NOTIFY uptimeChanged)
 public:
  static constexpr std::chrono::milliseconds kDebounce{300};
  explicit StartButtonModel(QObject* parent = nullptr);
  StartButtonModel(DashboardServices services, QObject* parent = nullptr);
  ~StartButtonModel() override;

  bool shown() const { return shown_; }
  bool started() const { return started_; }
  QString uptime() const;

  Q_INVOKABLE void press();

 signals:
  void shownChanged();
  void startedChanged();
  void uptimeChanged();

 private:
  void setUp();
  std::optional<DashboardServices> s_;
  std::unique_ptr<core::Debouncer> debouncer_;
  std::unique_ptr<shell::StartButtonState> state_;
  bool shown_ = false;
  bool started_ = false;
  std::optional<std::int64_t> runTime_;
  std::vector<state::ProviderSubscription> subs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix::pages::dashboard
