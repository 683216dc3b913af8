/*
 * Opens the QML message dialog from C++ and brings its result back through a callback. A
 * short-lived QML object reaches the singleton and returns the route, and an answer object
 * attached to that route waits for its closed signal.
 */
#include "widgets/routes_host.hpp"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>

#include <memory>

namespace tarvix::widgets {

namespace {

// Hands a route's result to C++ once, then goes with the route.
class RouteAnswer : public QObject {
  Q_OBJECT

 public:
  // Parented to the route, so it needs no other owner; a route destroyed without emitting closed
  // never calls done.
  RouteAnswer(QObject* route, std::function<void(std::optional<bool>)> done)
      : QObject(route), done_(std::move(done)) {}

 public slots:
  void onClosed(const QVariant& result) {
    // Emptied before the call, so a second closed signal, even one raised from inside the
    // callback, finds nothing to run.
    auto done = std::move(done_);
    done_ = nullptr;
    if (!done) return;
    if (result.isValid() && !result.isNull()) done(result.toBool());
    else done(std::nullopt);
  }

 private:
  std::function<void(std::optional<bool>)> done_;
};

}  // namespace

bool openMessageDialog(QQmlEngine& engine, const QString& title, const QString& text, bool cancelable,
                       std::function<void(std::optional<bool>)> done) {
  // Routes is a QML file singleton: reached from QML of the same engine.
  QQmlComponent reach(&engine);
  reach.setData(QByteArrayLiteral("import QtQml\nimport Tarvix.Widgets\nQtObject {\n"
                                  "  function show(m, t, c) { return Routes.navigatorKey ? "
                                  "Routes.showMessageDialog(m, t, c) : null }\n}\n"),
                QUrl(QStringLiteral("qrc:/tarvix/routes_host.qml")));
  std::unique_ptr<QObject> helper(reach.create());
  if (!helper) {
    qWarning("routes: %s", qPrintable(reach.errorString()));
    return false;
  }
  QVariant made;
  // The text goes before the title here, the reverse of this function's own parameters.
  const bool called = QMetaObject::invokeMethod(helper.get(), "show", Q_RETURN_ARG(QVariant, made),
                                                Q_ARG(QVariant, text), Q_ARG(QVariant, title),
                                                Q_ARG(QVariant, cancelable));
  QObject* route = made.value<QObject*>();
  if (!called || !route) return false;
  auto* answer = new RouteAnswer(route, std::move(done));
  // The route is known here only as a QObject, so signal and slot are matched by name at run time.
  QObject::connect(route, SIGNAL(closed(QVariant)), answer, SLOT(onClosed(QVariant)));
  return true;
}

}  // namespace tarvix::widgets

#include "routes_host.moc"
