// The animated switchers' parts for QML: the frame clock every transition
// reads (`FrameClock`, manual in tests), the children of one switcher
// as a list model (`SwitcherStack`) and single runs on that clock (`ClockAnimation`).
#pragma once

#include "state/state.hpp"
#include "widgets/switcher_timeline.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QPointer>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QQmlEngine;
class QJSEngine;

namespace tarvix::widgets {

class FrameClock : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(double now READ now NOTIFY ticked)
 public:
  // The process's clock, on the Qt event loop until `useManualTime`.
  static FrameClock* instance();
  static FrameClock* create(QQmlEngine*, QJSEngine*);

  // Milliseconds on the clock's own time line.
  double now() const;
  // Frames run (every 16 ms) while anyone holds the clock.
  void hold(const QObject* who);
  void release(const QObject* who);
  // For tests: time stands still but for `advance`.
  Q_INVOKABLE void useManualTime();
  Q_INVOKABLE void advance(double ms);
  Q_INVOKABLE int holders() const { return int(holders_.size()); }

 signals:
  void ticked();

 private:
  FrameClock();
  void armFrame();

  std::shared_ptr<state::Scheduler> scheduler_;
  state::ManualScheduler* manual_ = nullptr;
  std::set<const QObject*> holders_;
  std::optional<state::Scheduler::TimerId> frame_;
};

// The children on screen in one switcher, oldest first, the current one
// last: roles component, key, serial, leaving, opacity, scale, rotation
// (degrees).
class SwitcherStack : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY kindChanged)
  Q_PROPERTY(int duration READ duration CONSTANT)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
 public:
  static constexpr int kDuration = 300;
  explicit SwitcherStack(QObject* parent = nullptr);
  ~SwitcherStack() override;

  // "fadeThrough", "pop" or "end"; set before the first child.
  QString kind() const { return kindName_; }
  void setKind(const QString& kind);
  int duration() const { return kDuration; }
  bool running() const { return running_; }

  // The child to show: a component (its type) and a key. An equal child
  // changes nothing.
  Q_INVOKABLE void show(QObject* component, const QVariant& key);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void kindChanged();
  void runningChanged();

 private:
  void onTick();
  void syncRows();
  void setRunning(bool running);

  QString kindName_ = QStringLiteral("fadeThrough");
  SwitcherTimeline timeline_;
  std::vector<std::uint64_t> rows_;  // the serials of the rows as announced
  std::map<std::uint64_t, QPointer<QObject>> components_;
  bool running_ = false;
};

// A run of `duration` ms on the clock once started: `progress` 0..1 and
// `value`, the progress along `curve` ("linear", "easeInOut" for a card's
// entry, "fastOutSlowIn" for a container opening).
class ClockAnimation : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY changed)
  Q_PROPERTY(QString curve READ curve WRITE setCurve NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(double value READ value NOTIFY changed)
  Q_PROPERTY(bool running READ running NOTIFY changed)
 public:
  using QObject::QObject;
  ~ClockAnimation() override;

  int duration() const { return duration_; }
  void setDuration(int ms);
  QString curve() const { return curve_; }
  void setCurve(const QString& curve);

  Q_INVOKABLE void start();
  double progress() const;
  double value() const;
  bool running() const { return startedAt_ && progress() < 1; }

 signals:
  void changed();

 private:
  void onTick();
  int duration_ = 300;
  QString curve_ = QStringLiteral("linear");
  std::optional<double> startedAt_;
};

}  // namespace tarvix::widgets
