// LifeCycle for QML views: one inside a view's root gives it the three
// steps of ViewLifeCycle (life_cycle.hpp).
//
//   readonly property LifeCycle lifeCycle: LifeCycle {
//       view: "PageScaffold"
//       listeners: [scrollWatch]        // switched off first
//       owned: [model, field]           // then released in this order
//       afterRelease: [{ target: X, method: "apply" }]  // after the frame
//                                                       // (`value`: its argument)
//       onFirstShown: ...               // the view is in a window and visible
//   }
//
// The release runs when the view goes (its item is destroyed), or at
// release(). A listener is switched off (`enabled` false: Connections and
// handlers); an owned object gets its release() or stop() when it has one
// (animations, timers). The baseRelease handler and the after-release
// targets must not touch the view itself: it is being taken apart.
// LifeCycleLog records the steps of every release (tests).
#pragma once

#include "widgets/life_cycle.hpp"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtQml/QQmlListProperty>
#include <QtQml/QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QQuickItem;
class QQuickWindow;
class QQmlEngine;
class QJSEngine;

namespace tarvix::widgets {

class LifeCycle : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString view READ view WRITE setView NOTIFY viewChanged)
  Q_PROPERTY(QQmlListProperty<QObject> listeners READ listeners)
  Q_PROPERTY(QQmlListProperty<QObject> owned READ owned)
  Q_PROPERTY(QVariantList afterRelease READ afterRelease WRITE setAfterRelease NOTIFY afterReleaseChanged)
  Q_PROPERTY(bool shown READ shown NOTIFY stepped)
  Q_PROPERTY(bool isReleased READ isReleased NOTIFY stepped)

 public:
  explicit LifeCycle(QObject* parent = nullptr);
  ~LifeCycle() override;

  QString view() const { return view_; }
  void setView(const QString& view);
  QQmlListProperty<QObject> listeners();
  QQmlListProperty<QObject> owned();
  QVariantList afterRelease() const { return afterRelease_; }
  void setAfterRelease(const QVariantList& work);
  bool shown() const { return life_ && life_->shown(); }
  bool isReleased() const { return released_; }

  Q_INVOKABLE void release();

  void classBegin() override {}
  void componentComplete() override;

  // The name a part is logged under: its objectName, else its type.
  static QString partName(const QObject* part);

 signals:
  void viewChanged();
  void afterReleaseChanged();
  void stepped();
  void firstShown();
  void baseRelease();

 private:
  void checkShown();
  void attach(QQuickItem* item);

  QString view_;
  QList<QObject*> listeners_;
  QList<QObject*> owned_;
  QVariantList afterRelease_;
  QPointer<QQuickItem> item_;
  QPointer<QQuickWindow> window_;
  std::unique_ptr<ViewLifeCycle> life_;
  bool released_ = false;
};

// The release steps of every view while started: "View: part".
class LifeCycleLog : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QStringList entries READ entries NOTIFY changed)

 public:
  static LifeCycleLog* create(QQmlEngine*, QJSEngine*);
  QStringList entries() const { return entries_; }
  Q_INVOKABLE void start();
  Q_INVOKABLE void stop();
  // The parts of one view, in the order they were released.
  Q_INVOKABLE QStringList partsOf(const QString& view) const;

 signals:
  void changed();

 private:
  LifeCycleLog() = default;
  QStringList entries_;
};

}  // namespace tarvix::widgets
