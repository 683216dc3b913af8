/*
 * Drives the switchers' transitions from one shared clock and presents them to QML. A stack or a
 * single run holds the clock while it moves, and frames follow one another only while someone
 * holds it. On a tick a moving stack advances its timeline, brings its rows in line and then
 * decides whether to keep its hold; a run emits its change signal so that bindings read again.
 * Looks and progress are not stored but worked out from the clock's time at each read.
 */
#include "widgets/switcher_qml.hpp"

#include <algorithm>

#include <QtQml/QJSEngine>

namespace tarvix::widgets {

using Millis = SwitcherTimeline::Millis;

// ---- FrameClock ----

FrameClock::FrameClock() : scheduler_(state::makeQtScheduler()) {}

// Never deleted, so destructors that release their hold late in shutdown still find it.
FrameClock* FrameClock::instance() {
  static FrameClock* clock = new FrameClock;  // lives as long as the process
  return clock;
}

// QML gets the same object as C++ callers. Without C++ ownership the engine could delete it and
// leave `instance()` with a dangling pointer.
FrameClock* FrameClock::create(QQmlEngine*, QJSEngine*) {
  auto* clock = instance();
  QJSEngine::setObjectOwnership(clock, QJSEngine::CppOwnership);
  return clock;
}

double FrameClock::now() const { return Millis(scheduler_->now()).count(); }

void FrameClock::hold(const QObject* who) {
  // A set, so repeated holds by one object count once and a single release undoes them.
  holders_.insert(who);
  armFrame();
}

// A frame already armed still fires and ticks once more; `armFrame` then finds no holder and
// stops.
void FrameClock::release(const QObject* who) { holders_.erase(who); }

void FrameClock::armFrame() {
  if (frame_ || holders_.empty()) return;
  frame_ = scheduler_->startTimer(std::chrono::milliseconds(16), [this] {
    // Cleared before the signal: a slot that calls `hold` may arm the next frame itself, and the
    // call below then sees it and does not arm a second.
    frame_.reset();
    emit ticked();
    armFrame();
  });
}

void FrameClock::useManualTime() {
  if (manual_) return;
  // The pending timer belongs to the old scheduler, so it is cancelled there before the swap;
  // `armFrame` starts a new one if there are holders.
  if (frame_) scheduler_->cancelTimer(*frame_);
  frame_.reset();
  auto manual = std::make_shared<state::ManualScheduler>();
  manual_ = manual.get();
  scheduler_ = std::move(manual);
  armFrame();
}

void FrameClock::advance(double ms) {
  if (!manual_ || ms < 0) return;
  // Fractions of a microsecond are cut: 16.6667 ms moves the clock by 16666 µs.
  manual_->advance(std::chrono::duration_cast<std::chrono::microseconds>(Millis(ms)));
  emit ticked();  // the end of the step is a frame too
}

// ---- SwitcherStack ----

namespace {
enum Role { componentRole = Qt::UserRole + 1, keyRole, serialRole, leavingRole, opacityRole, scaleRole, rotationRole };

SwitcherKind kindNamed(const QString& name) {
  if (name == QLatin1String("pop")) return SwitcherKind::pop;
  if (name == QLatin1String("end")) return SwitcherKind::end;
  return SwitcherKind::fadeThrough;
}

Millis clockNow() { return Millis(FrameClock::instance()->now()); }
}  // namespace

SwitcherStack::SwitcherStack(QObject* parent)
    : QAbstractListModel(parent), timeline_(SwitcherKind::fadeThrough, Millis(kDuration)) {
  connect(FrameClock::instance(), &FrameClock::ticked, this, &SwitcherStack::onTick);
}

// The clock keeps bare pointers; a hold left behind would keep frames running for a dead object.
SwitcherStack::~SwitcherStack() { FrameClock::instance()->release(this); }

void SwitcherStack::setKind(const QString& kind) {
  if (kind == kindName_) return;
  kindName_ = kind;
  // A new timeline has no entries, so it is swapped in only while there are none to lose.
  if (timeline_.entries().empty()) timeline_ = SwitcherTimeline(kindNamed(kind), Millis(kDuration));
  emit kindChanged();
}

void SwitcherStack::show(QObject* component, const QVariant& key) {
  if (!timeline_.offer({component, key}, clockNow())) return;
  // Stored before `syncRows`, because a view may ask for the component as soon as the row is
  // announced.
  components_[timeline_.entries().back().serial] = component;
  syncRows();
  setRunning(timeline_.running(clockNow()));
}

void SwitcherStack::onTick() {
  if (!running_) return;
  const bool still = timeline_.advance(clockNow());
  syncRows();
  setRunning(still);
}

// The rows follow the timeline's entries after the timeline has moved: the
// entries that left go one row at a time, the new ones come in at their
// places, then every row's look changes. The model reads `rows_`, so each
// signal sees the row count it announces.
void SwitcherStack::syncRows() {
  const auto& entries = timeline_.entries();
  auto inTimeline = [&](std::uint64_t serial) {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.serial == serial; });
  };
  for (int row = 0; row < int(rows_.size());) {
    if (inTimeline(rows_[std::size_t(row)])) {
      ++row;
      continue;
    }
    // The next row moves into this place, so `row` is not raised after a removal.
    beginRemoveRows({}, row, row);
    components_.erase(rows_[std::size_t(row)]);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
  }
  // New entries are appended and the others keep their order. Rows 1, 2 against entries 2, 3: the
  // loop above leaves 2, this one inserts 3 at row 1.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i < rows_.size() && rows_[i] == entries[i].serial) continue;
    beginInsertRows({}, int(i), int(i));
    rows_.insert(rows_.begin() + std::ptrdiff_t(i), entries[i].serial);
    endInsertRows();
  }
  if (!rows_.empty()) emit dataChanged(index(0), index(int(rows_.size()) - 1));
}

void SwitcherStack::setRunning(bool running) {
  // Done even when the state is unchanged, which the clock's set of holders makes harmless.
  if (running) FrameClock::instance()->hold(this);
  else FrameClock::instance()->release(this);
  if (running == running_) return;
  running_ = running;
  emit runningChanged();
}

int SwitcherStack::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(rows_.size());
}

QVariant SwitcherStack::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto serial = rows_[std::size_t(index.row())];
  const auto& entries = timeline_.entries();
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.serial == serial; });
  if (found == entries.end()) return {};  // a row on its way out
  const auto& e = *found;
  const auto look = timeline_.look(e, clockNow());
  switch (role) {
    case componentRole: {
      auto it = components_.find(e.serial);
      return QVariant::fromValue(it == components_.end() ? nullptr : it->second.data());
    }
    case keyRole: return e.identity.key;
    case serialRole: return QVariant::fromValue(qulonglong(e.serial));
    case leavingRole: return e.leaving;
    case opacityRole: return look.opacity;
    case scaleRole: return look.scale;
    // Turns to degrees: 0.8 turns become 288.
    case rotationRole: return look.turns * 360;
    default: return {};
  }
}

QHash<int, QByteArray> SwitcherStack::roleNames() const {
  return {{componentRole, "component"}, {keyRole, "key"},     {serialRole, "serial"},    {leavingRole, "leaving"},
          {opacityRole, "opacity"},     {scaleRole, "scale"}, {rotationRole, "rotation"}};
}

// ---- ClockAnimation ----

ClockAnimation::~ClockAnimation() { FrameClock::instance()->release(this); }

void ClockAnimation::setDuration(int ms) {
  // `progress` divides by the duration, so zero and negative values are ignored. A change during a
  // run rescales it: 150 ms in, going from 300 to 600 moves progress from 0.5 to 0.25.
  if (ms <= 0 || ms == duration_) return;
  duration_ = ms;
  emit changed();
}

void ClockAnimation::setCurve(const QString& curve) {
  if (curve == curve_) return;
  curve_ = curve;
  emit changed();
}

void ClockAnimation::start() {
  auto* clock = FrameClock::instance();
  startedAt_ = clock->now();
  // The connection outlasts the run; unique, so that a restart does not make `onTick` run twice
  // per tick.
  connect(clock, &FrameClock::ticked, this, &ClockAnimation::onTick, Qt::UniqueConnection);
  clock->hold(this);
  emit changed();
}

void ClockAnimation::onTick() {
  if (!running()) FrameClock::instance()->release(this);
  // Also sent after the release, so that bindings see the final value of 1.
  emit changed();
}

double ClockAnimation::progress() const {
  if (!startedAt_) return 0;
  return std::clamp((FrameClock::instance()->now() - *startedAt_) / duration_, 0.0, 1.0);
}

double ClockAnimation::value() const {
  const double p = progress();
  if (curve_ == QLatin1String("easeInOut")) return curves::easeInOut(p);
  if (curve_ == QLatin1String("fastOutSlowIn")) return curves::fastOutSlowIn(p);
  return p;
}

}  // namespace tarvix::widgets
