// A test-only window (720 x 720) showing the shared widgets one scene at a
// time, for screenshots under Xvfb:
//   tarvix_widgets_gallery --scene cards|sheet|dialog [--dark]
// Prints "ready <window id>" once the scene has settled and its frame is
// on screen, then stays until killed.
#include <QtCore/QCommandLineParser>
#include <QtCore/QTextStream>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(Tarvix_WidgetsPlugin)

// Tarvix.L10n's types come from the library the widgets link.
void qml_register_types_Tarvix_L10n();

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QCommandLineParser args;
  args.addOption({QStringLiteral("scene"), QStringLiteral("cards, sheet or dialog"), QStringLiteral("name"),
                  QStringLiteral("cards")});
  args.addOption({QStringLiteral("dark"), QStringLiteral("the dark theme")});
  args.process(app);

  QQuickStyle::setStyle(QStringLiteral("Material"));
  qml_register_types_Tarvix_L10n();
  QQmlApplicationEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.setInitialProperties({{QStringLiteral("scene"), args.value(QStringLiteral("scene"))},
                               {QStringLiteral("dark"), args.isSet(QStringLiteral("dark"))}});
  engine.load(QUrl::fromLocalFile(QStringLiteral(TARVIX_GALLERY_QML)));
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!window) return 1;

  // Ready: the scene says so, then one more frame reaches the screen.
  bool announced = false;
  QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&] {
    if (announced || !window->property("ready").toBool()) return;
    announced = true;
    QMetaObject::invokeMethod(&app, [window] {
      std::printf("ready 0x%llx\n", static_cast<unsigned long long>(window->winId()));
      std::fflush(stdout);
    }, Qt::QueuedConnection);
  });
  return app.exec();
}
