/*
 * Backs the dashboard's QML with models that copy provider values into their own fields, emit a
 * signal and answer the getters from those fields. User actions go the other way: they write to a
 * notifier in the container or call a function in DashboardServices, and a changed setting comes
 * back through a listener. The three QML models take their services once, at construction; without
 * them the fields keep their defaults and actions on settings or the core do nothing. The memory
 * figure is shared by the whole process and re-arms its own timer, and the start button flips its
 * flag ahead of the provider.
 */
#include "core/app_controller/app_controller.hpp"
#include "core/controller.hpp"
#include "core/coro.hpp"
#include "foundation/helpers.hpp"
#include "foundation/logging.hpp"
#include "pages/dashboard/dashboard_qml.hpp"
#include "shell/live_state.hpp"
#include "shell/page_host.hpp"
#include "state/layout.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <QtCore/QVariantMap>

#include <charconv>
#include <fstream>
#include <sstream>

namespace tarvix::pages::dashboard {

namespace f = foundation;

namespace {

// Returned by reference so that the setter for tests can assign through it; the value lives as
// long as the process.
std::optional<DashboardServices>& testServices() {
  static std::optional<DashboardServices> s;
  return s;
}

// The length is passed along because a string_view need not end in a zero byte.
QString qs(std::string_view v) { return QString::fromUtf8(v.data(), qsizetype(v.size())); }

// An unknown name gives none, which the callers turn into a default or ignore, so a wrong string
// from QML changes nothing.
template <class E>
std::optional<E> enumFrom(const QString& name) {
  return f::enumFromName<E>(name.toStdString());
}

// Both functions are taken by value: the coroutine frame then owns them across the co_await, where
// references to the caller's objects could dangle. With no core at hand, done gets none without
// any suspension.
QCoro::Task<void> askCoreMemory(std::function<core::CoreController*()> core,
                                std::function<void(std::optional<std::string>)> done) {
  auto* c = core ? core() : nullptr;
  if (!c) {
    done(std::nullopt);
    co_return;
  }
  auto answer = co_await c->getMemory();
  done(answer ? std::optional<std::string>(*answer) : std::nullopt);
}

QCoro::Task<void> sendForceGc(core::CoreController* c) {
  // The answer is not used: nothing is shown either way.
  auto answer = co_await c->forceGc();
  (void)answer;
}

}  // namespace

// A value set for tests wins over the page host. The host's app and core getters are copied into
// the lambdas and called on each action, so an action reaches whatever object exists at that
// moment and is dropped when the getter is empty or returns null.
std::optional<DashboardServices> currentDashboardServices() {
  if (testServices()) return testServices();
  const auto* host = shell::pageHost();
  if (!host || !host->container || !host->scheduler) return std::nullopt;
  DashboardServices s;
  s.container = host->container;
  s.scheduler = host->scheduler;
  s.platform = f::SupportPlatform::Linux;
  auto app = host->app;
  auto coreOf = host->core;
  s.restartCore = [app] {
    if (auto* a = app ? app() : nullptr) core::detach(a->restartCore());
  };
  s.updateStatus = [app](bool start, bool notInit) {
    if (auto* a = app ? app() : nullptr) core::detach(a->updateStatus(start, notInit));
  };
  s.forceGc = [coreOf] {
    if (auto* c = coreOf ? coreOf() : nullptr) core::detach(sendForceGc(c));
  };
  s.coreMemory = [coreOf](std::function<void(std::optional<std::string>)> done) {
    core::detach(askCoreMemory(coreOf, std::move(done)));
  };
  s.setCurrentGroup = [app](const std::string& name) {
    if (auto* a = app ? app() : nullptr) a->updateCurrentGroupName(name);
  };
  s.appMemory = residentMemoryBytes;
  return s;
}

void setDashboardServicesForTesting(std::optional<DashboardServices> services) {
  testServices() = std::move(services);
}

std::int64_t residentMemoryBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // For a line such as "VmRSS:   12345 kB", substr(6) cuts the label, >> skips the blanks and
    // stops before the unit, and 12345 × 1024 gives 12641280 bytes. If no number can be read, kib
    // is 0 and so is the result.
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    std::int64_t kib = 0;
    fields >> kib;
    return kib * 1024;
  }
  return 0;
}

void changeMode(const DashboardServices& s, f::Mode mode) {
  if (!s.container) return;
  s.container->notifier(state::patchVortaConfigProvider).updateState([mode](f::VortaConfig p) {
    p.mode = mode;
    return std::optional<f::VortaConfig>(std::move(p));
  });
  // For the other modes the current group stays as it is. The IP check number is raised last,
  // after the mode and the group have been handed on.
  if (mode == f::Mode::global && s.setCurrentGroup) s.setCurrentGroup("GLOBAL");
  s.container->notifier(state::checkIpNumProvider).incrementState();
}

std::optional<std::string> restartPromptKey(f::CoreStatus status) {
  switch (status) {
    case f::CoreStatus::connecting: return std::nullopt;
    case f::CoreStatus::connected: return "forceRestartCoreTip";
    case f::CoreStatus::disconnected: return "restartCoreTip";
  }
  // Reached just for a value outside the three enumerators; the switch has no default, so a
  // compiler can warn when a new status is left out.
  return std::nullopt;
}

// ---- DashboardBoard ----

DashboardBoard::DashboardBoard(QObject* parent) : QAbstractListModel(parent), s_(currentDashboardServices()) {
  init();
}

DashboardBoard::DashboardBoard(DashboardServices services, QObject* parent)
    : QAbstractListModel(parent), s_(std::move(services)) {
  init();
}

void DashboardBoard::init() {
  if (!s_) {
    f::AppLogger::instance().warn("[dashboard] no page host: the board stays empty");
    return;
  }
  stateSub_ = s_->container->listen(
      state::dashboardStateProvider,
      state::Listener<f::DashboardState>([this](const auto&, const f::DashboardState& next) { take(next); }), true);
  // Read once before subscribing, so that coreStatus() and the restart checks have the real status
  // without waiting for a change.
  status_ = s_->container->read(state::coreStatusProvider);
  statusSub_ = s_->container->listen(state::coreStatusProvider,
                                     state::Listener<f::CoreStatus>([this](const auto&, f::CoreStatus next) {
                                       status_ = next;
                                       emit coreStatusChanged();
                                     }));
}

DashboardBoard::~DashboardBoard() = default;

// The width is compared before it is overwritten, and the two signals are kept apart: a new width
// alone leaves the model's rows untouched, while a reset makes views rebuild their cards. A stored
// change that concerns just kinds this platform lacks gives an equal list and no reset.
void DashboardBoard::take(const f::DashboardState& s) {
  const bool widthChanged = s.contentWidth != contentWidth_;
  contentWidth_ = s.contentWidth;
  stored_ = s.dashboardWidgets;
  auto next = shownWidgets(stored_, s_->platform);
  if (next != shown_) {
    // shown_ may change only between these two calls, as views must not read rows while the list
    // is swapped. kindsChanged follows the reset, so its readers see the new list.
    beginResetModel();
    shown_ = std::move(next);
    endResetModel();
    emit kindsChanged();
  }
  if (widthChanged) emit layoutChanged();
}

int DashboardBoard::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(shown_.size());
}

QVariant DashboardBoard::data(const QModelIndex& index, int role) const {
  // Rejects rows outside the list and child indexes, so the subscript below stays in range.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const auto w = shown_[std::size_t(index.row())];
  switch (role) {
    case KindRole:
    case Qt::DisplayRole: return qs(f::enumName(w));
    // The qualifier is needed: inside the class, the member spanOf(QString) hides the free
    // function of the same name.
    case SpanRole: return dashboard::spanOf(w);
    case UnitsRole: return heightUnitsOf(w);
    // At text scale 1 a card of 1 unit is 160 high and one of 2 units is 2 × (160 + 14) − 14 =
    // 334, which equals two single cards with the gap between them.
    case CardHeightRole: return dashboardCardHeight(heightUnitsOf(w), textScale_);
  }
  return {};
}

QHash<int, QByteArray> DashboardBoard::roleNames() const {
  return {{KindRole, "kind"}, {SpanRole, "span"}, {UnitsRole, "units"}, {CardHeightRole, "cardHeight"}};
}

// Until a width has arrived contentWidth_ is 0, which gives the minimum of 8. A width of 1200
// gives 4 × ceil(4.29) = 20.
int DashboardBoard::columns() const { return dashboardColumns(contentWidth_); }

void DashboardBoard::setTextScale(double scale) {
  // Written as a negation so that NaN is turned away along with zero and negative scales.
  if (!(scale > 0) || scale == textScale_) return;
  textScale_ = scale;
  // Span and units do not depend on the scale, so just the height role is reported: at scale 1.5 a
  // card of 1 unit goes from 160 to 160 × 1.25 = 200. An empty list has no first or last index to
  // report.
  if (!shown_.empty()) emit dataChanged(index(0), index(int(shown_.size()) - 1), {CardHeightRole});
  emit layoutChanged();
}

QStringList DashboardBoard::kinds() const {
  QStringList out;
  for (auto w : shown_) out << qs(f::enumName(w));
  return out;
}

QStringList DashboardBoard::addable() const {
  QStringList out;
  if (!s_) return out;
  for (auto w : addableWidgets(shown_, s_->platform)) out << qs(f::enumName(w));
  return out;
}

QString DashboardBoard::coreStatus() const { return qs(f::enumName(status_)); }

QString DashboardBoard::platform() const { return s_ ? qs(f::enumName(s_->platform)) : QString(); }

void DashboardBoard::setPlatform(const QString& name) {
  auto p = enumFrom<f::SupportPlatform>(name);
  if (!s_ || !p || *p == s_->platform) return;
  s_->platform = *p;
  // Filters stored_ and not shown_, so that cards hidden by the previous platform come back when
  // the new one has them.
  auto next = shownWidgets(stored_, s_->platform);
  beginResetModel();
  shown_ = std::move(next);
  endResetModel();
  emit kindsChanged();
}

// An unknown kind falls back to 4 columns, the span of most cards; unitsOf likewise falls back to
// 1.
int DashboardBoard::spanOf(const QString& kind) const {
  auto w = enumFrom<f::DashboardWidget>(kind);
  return w ? dashboard::spanOf(*w) : 4;
}

int DashboardBoard::unitsOf(const QString& kind) const {
  auto w = enumFrom<f::DashboardWidget>(kind);
  return w ? heightUnitsOf(*w) : 1;
}

void DashboardBoard::saveOrder(const QStringList& kinds) {
  if (!s_) return;
  std::vector<f::DashboardWidget> order;
  for (const auto& k : kinds) {
    auto w = enumFrom<f::DashboardWidget>(k);
    // A repeated kind keeps its first position, so the stored list never gets duplicates from
    // here.
    if (w && offeredOn(*w, s_->platform) && std::find(order.begin(), order.end(), *w) == order.end())
      order.push_back(*w);
  }
  // The comparison is with the stored list, not the shown one. If the stored list holds a kind
  // this platform lacks, saving an unmoved board still writes, and that kind is dropped.
  if (order == stored_) return;
  ++saves_;
  // The lambda borrows the local order, so it has to run before updateState returns. shown_ is not
  // touched here; it changes in take() and setPlatform().
  s_->container->notifier(state::appSettingProvider).updateState([&order](f::AppSettingProps p) {
    p.dashboardWidgets = order;
    return p;
  });
}

void DashboardBoard::toggleEditMode() {
  editing_ = !editing_;
  emit editingChanged();
}

QString DashboardBoard::restartPrompt() const {
  auto key = restartPromptKey(status_);
  return key ? qs(*key) : QString();
}

void DashboardBoard::restartCore() {
  // Uses the same condition as restartPrompt(): while connecting there is no question to ask and
  // no restart.
  if (s_ && s_->restartCore && status_ != f::CoreStatus::connecting) s_->restartCore();
}

void DashboardBoard::markFirstFrame() {
  static bool marked = false;
  if (marked) return;
  marked = true;
  f::AppLogger::instance().info("[dashboard] first frame");
}

// ---- MemoryFigure ----

MemoryFigure& MemoryFigure::instance() {
  static MemoryFigure figure;
  return figure;
}

// The first caller's services are kept for good, as running_ is never cleared, so their container
// and scheduler have to outlive the loop. Later calls change nothing.
void MemoryFigure::start(const DashboardServices& s) {
  if (running_) return;
  running_ = true;
  s_ = s;
  s_->scheduler->post([this] { refresh(); });
}

void MemoryFigure::refresh() {
  if (!s_) return;
  const std::int64_t app = s_->appMemory ? s_->appMemory() : 0;
  // Ends each refresh and arms the next one, so refreshes do not overlap however long the core
  // takes to answer. This relies on coreMemory calling done exactly once: no call would end the
  // loop, and two would start a second chain of timers.
  auto finish = [this, app](std::int64_t core) {
    ++refreshes_;
    const std::int64_t next = app + core;
    if (next != value_) {
      value_ = next;
      if (onChanged) onChanged();
    }
    s_->scheduler->startTimer(kInterval, [this] { refresh(); });
  };
  const bool connected = s_->container->read(state::coreStatusProvider) == f::CoreStatus::connected;
  if (!connected || !s_->coreMemory) {
    finish(0);
    return;
  }
  s_->coreMemory([finish](std::optional<std::string> text) {
    std::int64_t core = 0;
    if (text && !text->empty()) {
      auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), core);
      // The whole text has to be a non-negative number: "1234" gives 1234, while "12kB", " 12",
      // "-5" and a number too large for 64 bits give 0. A bad answer thus leaves the app's own
      // memory as the figure.
      if (ec != std::errc() || p != text->data() + text->size() || core < 0) core = 0;
    }
    finish(core);
  });
}

// ---- DashboardCards ----

DashboardCards::DashboardCards(QObject* parent) : QObject(parent), s_(currentDashboardServices()) { listen(); }

DashboardCards::DashboardCards(DashboardServices services, QObject* parent) : QObject(parent), s_(std::move(services)) {
  listen();
}

DashboardCards::~DashboardCards() {
  if (MemoryFigure::instance().onChanged) MemoryFigure::instance().onChanged = nullptr;
}

// Each listener stores the value before it emits, because QML reads the getter again on the
// signal. Mode, TUN, system proxy and VPN share settingsChanged, so a change to one makes QML read
// all four again.
void DashboardCards::listen() {
  if (!s_) return;
  auto& c = *s_->container;
  subs_.push_back(c.listen(state::trafficsProvider,
                           state::Listener<f::BoundedList<f::Traffic>>([this](const auto&, const auto& next) {
                             samples_ = next.list();
                             emit trafficChanged();
                           }),
                           true));
  subs_.push_back(c.listen(state::totalTrafficProvider, state::Listener<f::Traffic>([this](const auto&, const f::Traffic& t) {
                             total_ = t;
                             emit totalChanged();
                           }),
                           true));
  subs_.push_back(c.listen(state::localIpProvider,
                           state::Listener<std::optional<std::string>>([this](const auto&, const auto& ip) {
                             localIp_ = ip;
                             emit localIpChanged();
                           }),
                           true));
  subs_.push_back(c.listen(state::patchVortaConfigProvider,
                           state::Listener<f::VortaConfig>([this](const auto&, const f::VortaConfig& p) {
                             patch_ = p;
                             emit settingsChanged();
                           }),
                           true));
  subs_.push_back(c.listen(state::networkSettingProvider,
                           state::Listener<f::NetworkProps>([this](const auto&, const f::NetworkProps& n) {
                             systemProxy_ = n.systemProxy;
                             emit settingsChanged();
                           }),
                           true));
  subs_.push_back(c.listen(state::vpnSettingProvider, state::Listener<f::VpnProps>([this](const auto&, const f::VpnProps& v) {
                             vpn_ = v.enable;
                             emit settingsChanged();
                           }),
                           true));
  subs_.push_back(c.listen(state::networkDetectionProvider,
                           state::Listener<f::NetworkDetectionState>([this](const auto&, const auto& d) {
                             detection_ = d;
                             emit detectionChanged();
                           }),
                           true));
}

QString DashboardCards::speedText() const {
  // Before the first sample this shows zero speeds. The free speedText below needs its qualifier,
  // as the member hides it.
  const f::Traffic last = samples_.empty() ? f::Traffic{} : samples_.back();
  return QString::fromStdString(dashboard::speedText(last.up, last.down));
}

QVariantList DashboardCards::speedPoints() const {
  // Two zero points come first, so there is a flat line to draw before any sample arrives. Samples
  // start at x = 2: a first one with up 100 and down 50 becomes (2, 150).
  QVariantList out{QVariantMap{{"x", 0}, {"y", 0}}, QVariantMap{{"x", 1}, {"y", 0}}};
  for (std::size_t i = 0; i < samples_.size(); ++i)
    out.push_back(QVariantMap{{"x", double(i + 2)}, {"y", samples_[i].up + samples_[i].down}});
  return out;
}

// Value and unit come from separate calls on the same raw total, so they match as long as both are
// read after the same totalChanged.
QString DashboardCards::totalUpValue() const { return QString::fromStdString(f::toTrafficShow(total_.up).value); }
QString DashboardCards::totalUpUnit() const { return QString::fromStdString(f::toTrafficShow(total_.up).unit); }
QString DashboardCards::totalDownValue() const { return QString::fromStdString(f::toTrafficShow(total_.down).value); }
QString DashboardCards::totalDownUnit() const { return QString::fromStdString(f::toTrafficShow(total_.down).unit); }

QString DashboardCards::localIpState() const {
  if (!localIp_) return QStringLiteral("loading");
  return localIp_->empty() ? QStringLiteral("none") : QStringLiteral("address");
}

QString DashboardCards::localIp() const { return localIp_ ? QString::fromStdString(*localIp_) : QString(); }

QString DashboardCards::mode() const { return qs(f::enumName(patch_.mode)); }

QString DashboardCards::memoryValue() const {
  return QString::fromStdString(f::toTrafficShow(double(MemoryFigure::instance().value())).value);
}
QString DashboardCards::memoryUnit() const {
  return QString::fromStdString(f::toTrafficShow(double(MemoryFigure::instance().value())).unit);
}

QString DashboardCards::detectionState() const {
  // An address already held wins over isLoading, so a check that runs while one is known does not
  // show as loading.
  if (detection_.ipInfo) return QStringLiteral("address");
  return detection_.isLoading ? QStringLiteral("loading") : QStringLiteral("timeout");
}

QString DashboardCards::detectionIp() const {
  return detection_.ipInfo ? QString::fromStdString(detection_.ipInfo->ip) : QString();
}

QString DashboardCards::detectionFlag() const {
  return detection_.ipInfo ? QString::fromStdString(flagText(detection_.ipInfo->countryCode)) : QString();
}

void DashboardCards::changeMode(const QString& mode) {
  auto m = enumFrom<f::Mode>(mode);
  // A choice of none is ignored.
  if (!s_ || !m) return;
  dashboard::changeMode(*s_, *m);
}

// Changes one field and hands the rest of the config back as it was. patch_ is not written here,
// so tunEnabled() turns when the listener delivers the new config; the two setters below work the
// same way.
void DashboardCards::setTunEnabled(bool on) {
  if (!s_) return;
  s_->container->notifier(state::patchVortaConfigProvider).updateState([on](f::VortaConfig p) {
    p.tun.enable = on;
    return std::optional<f::VortaConfig>(std::move(p));
  });
}

void DashboardCards::setSystemProxy(bool on) {
  if (!s_) return;
  s_->container->notifier(state::networkSettingProvider).updateState([on](f::NetworkProps n) {
    n.systemProxy = on;
    return n;
  });
}

void DashboardCards::setVpnEnabled(bool on) {
  if (!s_) return;
  s_->container->notifier(state::vpnSettingProvider).updateState([on](f::VpnProps v) {
    v.enable = on;
    return v;
  });
}

void DashboardCards::forceGc() {
  if (s_ && s_->forceGc) s_->forceGc();
}

void DashboardCards::startMemory() {
  if (!s_) return;
  auto& figure = MemoryFigure::instance();
  // Set on each call, even when the loop already runs, so a newly made object takes over the
  // notifications from an earlier one.
  figure.onChanged = [this] { emit memoryChanged(); };
  figure.start(*s_);
}

// ---- StartButtonModel ----

StartButtonModel::StartButtonModel(QObject* parent) : QObject(parent), s_(currentDashboardServices()) { setUp(); }

StartButtonModel::StartButtonModel(DashboardServices services, QObject* parent)
    : QObject(parent), s_(std::move(services)) {
  setUp();
}

StartButtonModel::~StartButtonModel() = default;

void StartButtonModel::setUp() {
  if (!s_) return;
  auto& c = *s_->container;
  debouncer_ = std::make_unique<core::Debouncer>(*s_->scheduler);
  state_ = std::make_unique<shell::StartButtonState>(c, shell::afterFrameOn(*s_->scheduler));
  started_ = state_->started();
  // The provider's changes reach the button's own flag after the frame.
  connect(state_.get(), &shell::StartButtonState::startedChanged, this, [this] {
    // After a press started_ is already flipped, so when the provider catches up with the same
    // value there is no second signal.
    if (state_->started() == started_) return;
    started_ = state_->started();
    emit startedChanged();
  });
  // The list is reduced to whether it is non-empty, since the button needs no more. shown_ starts
  // false, so a first value of false emits nothing.
  subs_.push_back(c.listen(state::profilesProvider.select([](const std::vector<f::Profile>& p) { return !p.empty(); }),
                           state::Listener<bool>([this](const auto&, bool any) {
                             if (any == shown_) return;
                             shown_ = any;
                             emit shownChanged();
                           }),
                           true));
  subs_.push_back(c.listen(state::runTimeProvider,
                           state::Listener<std::optional<std::int64_t>>([this](const auto&, const auto& t) {
                             runTime_ = t;
                             emit uptimeChanged();
                           }),
                           true));
}

QString StartButtonModel::uptime() const { return QString::fromStdString(formatUptime(runTime_)); }

// The flag flips at once for the user, while the debounced call reads started_ when it fires and
// not when it was queued. From stopped, three quick presses give true, false, true and a single
// updateStatus(true, …); two give a single updateStatus(false, …).
void StartButtonModel::press() {
  if (!s_) return;
  started_ = !started_;
  emit startedChanged();
  std::weak_ptr<bool> alive = alive_;
  debouncer_->debounce(
      f::FunctionTag::updateStatus,
      [this, alive] {
        // alive has to be tested first: once the model is destroyed its alive_ is gone, and
        // reading s_ through this would touch freed memory. The weak pointer is copied into the
        // lambda, so it can be tested without the model.
        if (alive.expired() || !s_->updateStatus) return;
        s_->updateStatus(started_, !s_->container->read(state::initProvider));
      },
      kDebounce);
}

}  // namespace tarvix::pages::dashboard
