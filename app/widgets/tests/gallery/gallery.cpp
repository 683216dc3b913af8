// A test-only window (720 x 720) showing the shared widgets one scene at a
// time, for screenshots under Xvfb:
//   tarvix_widgets_gallery [--scene cards|variants|sheet|dialog|charts|richtext|toasts|empty|flag|reorder|find]
//                          [--dark]
// Prints "ready <window id>" once the scene has settled and its frame is
// on screen. Each line "SCENE [dark]" on the standard input then shows
// another scene (and says "ready" again); a line "traffic JSON" passes
// one traffic sample to the charts scene. It ends with its input.
#include <QtCore/QCommandLineParser>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTextStream>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>

#include <cstdio>
#include <string>
#include <unistd.h>

// Tarvix.L10n's types come from the library the widgets link.
void qml_register_types_Tarvix_L10n();

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QCommandLineParser args;
  args.addOption({QStringLiteral("scene"),
                  QStringLiteral("cards, variants, sheet, dialog, charts, richtext, toasts, empty, flag, reorder or find"),
                  QStringLiteral("name"),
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
    if (!window->property("ready").toBool()) {
      announced = false;
      return;
    }
    if (announced) return;
    announced = true;
    QMetaObject::invokeMethod(&app, [window] {
      std::printf("ready 0x%llx\n", static_cast<unsigned long long>(window->winId()));
      std::fflush(stdout);
    }, Qt::QueuedConnection);
  });
  // The next scenes, a line each.
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char buf[256];
    const auto n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      input.setEnabled(false);
      QGuiApplication::quit();
      return;
    }
    pending.append(buf, std::size_t(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const auto line = QString::fromStdString(pending.substr(0, end)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
      pending.erase(0, end + 1);
      if (line.isEmpty()) continue;
      // "traffic JSON": one sample of the core's traffic for the chart scene.
      if (line[0] == QLatin1String("traffic")) {
        if (line.size() > 1) QMetaObject::invokeMethod(window, "traffic", Q_ARG(QVariant, line[1]));
        continue;
      }
      announced = false;
      QMetaObject::invokeMethod(window, "show", Q_ARG(QVariant, line[0]),
                                Q_ARG(QVariant, line.size() > 1 && line[1] == QLatin1String("dark")));
    }
  });
  return app.exec();
}
