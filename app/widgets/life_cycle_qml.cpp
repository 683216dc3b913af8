/*
 * Ties a ViewLifeCycle to a QML item and logs release steps. Once the element's properties are
 * set, it finds the view's item and follows that item's window and visibility until the first
 * show. The release turns the QML lists into named steps on the plain C++ object, which runs them
 * in its fixed order; deferred steps wait for the window's next frame. Item destruction, an
 * explicit call and the destructor lead to the same release, and a flag lets only the first
 * through.
 */
#include "widgets/life_cycle_qml.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaMethod>
#include <QtCore/QTimer>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

namespace tarvix::widgets {

namespace {

bool hasMethod(const QObject* o, const char* name) {
  const QMetaObject* mo = o->metaObject();
  for (int i = 0; i < mo->methodCount(); ++i) {
    const QMetaMethod m = mo->method(i);
    if (m.name() == name && m.parameterCount() == 0 && m.methodType() != QMetaMethod::Signal) return true;
  }
  return false;
}

// release() wins over stop(), and at most one of them is called; a part with neither is left as it
// is.
void releasePart(QObject* part) {
  if (hasMethod(part, "release"))
    QMetaObject::invokeMethod(part, "release");
  else if (hasMethod(part, "stop"))
    QMetaObject::invokeMethod(part, "stop");
}

// The check comes first because setProperty on an undeclared name would add a dynamic property
// instead of switching anything off.
void switchOff(QObject* listener) {
  if (listener->metaObject()->indexOfProperty("enabled") >= 0) listener->setProperty("enabled", false);
}

// A call of target's one-argument `method` with value, converted to the
// argument's type; false when there is no such method or no conversion.
bool invokeWith(QObject* target, const QByteArray& method, QVariant value) {
  const QMetaObject* mo = target->metaObject();
  for (int i = 0; i < mo->methodCount(); ++i) {
    const QMetaMethod m = mo->method(i);
    // The first one-argument method of that name decides: when its conversion fails, later
    // overloads are not tried.
    if (m.name() != method || m.parameterCount() != 1 || m.methodType() == QMetaMethod::Signal) continue;
    const QMetaType type = m.parameterMetaType(0);
    if (type == QMetaType::fromType<QVariant>()) return m.invoke(target, Q_ARG(QVariant, value));
    if (!value.convert(type)) return false;
    return m.invoke(target, QGenericArgument(type.name(), value.constData()));
  }
  return false;
}

// Work the release hands on: a method call (with `value` as its argument
// when given) or a property set on a live target.
void runAfterRelease(const QVariantMap& work) {
  QObject* target = work.value(QStringLiteral("target")).value<QObject*>();
  if (!target) return;
  const QString method = work.value(QStringLiteral("method")).toString();
  if (!method.isEmpty()) {
    if (work.contains(QStringLiteral("value")))
      invokeWith(target, method.toUtf8(), work.value(QStringLiteral("value")));
    else
      QMetaObject::invokeMethod(target, method.toUtf8().constData());
    return;
  }
  const QString property = work.value(QStringLiteral("property")).toString();
  if (!property.isEmpty()) target->setProperty(property.toUtf8().constData(), work.value(QStringLiteral("value")));
}

// After the window's next frame; at once (queued) without a shown window.
void afterFrame(QPointer<QQuickWindow> window, ViewLifeCycle::Step step) {
  // Copies of run share this one step, so whichever path fires first empties it and a later one
  // finds nothing to do.
  auto once = std::make_shared<ViewLifeCycle::Step>(std::move(step));
  auto run = [once] {
    if (!*once) return;
    auto s = std::exchange(*once, {});
    s();
  };
  // A window that is not exposed may swap no frame, and the step would wait for one indefinitely.
  if (window && window->isExposed()) {
    // The handles are shared because each lambda is made before connect returns the handle it must
    // later cut.
    auto conn = std::make_shared<QMetaObject::Connection>();
    auto gone = std::make_shared<QMetaObject::Connection>();
    *conn = QObject::connect(window, &QQuickWindow::frameSwapped, qApp, [run, conn, gone] {
      QObject::disconnect(*conn);
      QObject::disconnect(*gone);
      run();
    }, Qt::QueuedConnection);
    *gone = QObject::connect(window, &QObject::destroyed, qApp, [run, conn, gone] {
      QObject::disconnect(*conn);
      QObject::disconnect(*gone);
      run();
    });
    // An idle window draws nothing, so a frame is asked for.
    window->update();
    return;
  }
  QTimer::singleShot(0, qApp, run);
}

}  // namespace

LifeCycle::LifeCycle(QObject* parent) : QObject(parent) {}

LifeCycle::~LifeCycle() { release(); }

void LifeCycle::setView(const QString& view) {
  if (view_ == view) return;
  view_ = view;
  emit viewChanged();
}

QQmlListProperty<QObject> LifeCycle::listeners() { return {this, &listeners_}; }

QQmlListProperty<QObject> LifeCycle::owned() { return {this, &owned_}; }

void LifeCycle::setAfterRelease(const QVariantList& work) {
  afterRelease_ = work;
  emit afterReleaseChanged();
}

QString LifeCycle::partName(const QObject* part) {
  if (!part) return QStringLiteral("null");
  if (!part->objectName().isEmpty()) return part->objectName();
  QString type = QString::fromLatin1(part->metaObject()->className());
  // The class name of a QML type can carry a generated suffix: "Probe_QMLTYPE_12" becomes "Probe".
  // A match at 0 is not cut, which would leave an empty name.
  if (const int cut = type.indexOf(QStringLiteral("_QMLTYPE_")); cut > 0) type.truncate(cut);
  return type;
}

void LifeCycle::componentComplete() {
  // The view's item: the nearest item above, or the content of a popup
  // (which is no item itself) the element sits in.
  QObject* up = parent();
  if (up && !qobject_cast<QQuickItem*>(up) && up->metaObject()->indexOfProperty("contentItem") >= 0) {
    if (auto* content = up->property("contentItem").value<QQuickItem*>()) {
      attach(content);
      return;
    }
  }
  while (up && !qobject_cast<QQuickItem*>(up)) up = up->parent();
  attach(qobject_cast<QQuickItem*>(up));
}

void LifeCycle::attach(QQuickItem* item) {
  // window_ is read when a deferred step is handed over, not now, so it is the last window the
  // item was in.
  life_ = std::make_unique<ViewLifeCycle>(view_.toStdString(), [this](ViewLifeCycle::Step step) {
    afterFrame(window_, std::move(step));
  });
  life_->onFirstShow([this] { emit firstShown(); });
  item_ = item;
  if (!item) return;
  connect(item, &QQuickItem::windowChanged, this, &LifeCycle::checkShown);
  connect(item, &QQuickItem::visibleChanged, this, &LifeCycle::checkShown);
  // While the view is taken apart its children still live: the listeners
  // and parts go before them.
  connect(item, &QObject::destroyed, this, &LifeCycle::release);
  checkShown();
}

void LifeCycle::checkShown() {
  if (!item_ || !life_ || released_) return;
  // Only a real window replaces the stored one: an item that has left its window still has it for
  // the deferred steps to wait on.
  if (item_->window()) window_ = item_->window();
  if (item_->window() && item_->isVisible() && life_->show()) emit stepped();
}

void LifeCycle::release() {
  if (released_) return;
  released_ = true;
  // Released before componentComplete: without a frame hook the deferred steps run within the
  // release.
  if (!life_) life_ = std::make_unique<ViewLifeCycle>(view_.toStdString());
  for (const QPointer<QObject> part : listeners_)
    life_->addListener(partName(part).toStdString(), [part] {
      if (part) switchOff(part);
    });
  for (const QPointer<QObject> part : owned_)
    life_->own(partName(part).toStdString(), [part] {
      if (part) releasePart(part);
    });
  life_->onBase([this] { emit baseRelease(); });
  for (const QVariant& entry : afterRelease_) {
    const QVariantMap work = entry.toMap();
    // The step may run a frame later and the map holds a bare pointer, so a guarded one travels
    // beside it; a target gone by then drops the work.
    QPointer<QObject> target = work.value(QStringLiteral("target")).value<QObject*>();
    const QString name = work.value(QStringLiteral("method"), work.value(QStringLiteral("property"))).toString();
    QVariantMap kept = work;
    life_->afterRelease(name.toStdString(), [target, kept]() mutable {
      if (!target) return;
      kept.insert(QStringLiteral("target"), QVariant::fromValue<QObject*>(target.data()));
      runAfterRelease(kept);
    });
  }
  life_->release();
  emit stepped();
}

LifeCycleLog* LifeCycleLog::create(QQmlEngine*, QJSEngine*) {
  static LifeCycleLog* log = new LifeCycleLog;
  // Each engine that asks gets the same object, so none may own it and delete it.
  QQmlEngine::setObjectOwnership(log, QQmlEngine::CppOwnership);
  return log;
}

void LifeCycleLog::start() {
  entries_.clear();
  emit changed();
  ViewLifeCycle::setRecorder([this](std::string_view view, std::string_view part) {
    entries_.append(QString::fromUtf8(view.data(), qsizetype(view.size())) + QStringLiteral(": ") +
                    QString::fromUtf8(part.data(), qsizetype(part.size())));
    emit changed();
  });
}

void LifeCycleLog::stop() { ViewLifeCycle::setRecorder({}); }

QStringList LifeCycleLog::partsOf(const QString& view) const {
  QStringList out;
  // The colon and space keep "Page" from also matching "PageList: base"; "Page: base" gives
  // "base".
  const QString prefix = view + QStringLiteral(": ");
  for (const QString& e : entries_)
    if (e.startsWith(prefix)) out.append(e.mid(prefix.size()));
  return out;
}

}  // namespace tarvix::widgets
