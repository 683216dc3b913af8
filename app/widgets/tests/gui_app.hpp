// One offscreen QGuiApplication for the widgets' tests that measure fonts or
// run a QML engine.
#pragma once

#include <QtCore/QByteArray>
#include <QtGui/QGuiApplication>

namespace tarvix::widgets::testing {

inline void ensureGuiApp() {
  static int argc = 1;
  static char name[] = "tarvix_widgets_tests";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() != nullptr) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  new QGuiApplication(argc, argv);
}

}  // namespace tarvix::widgets::testing
