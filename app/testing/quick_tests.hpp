// The app's Qt Quick Test cases run in one program (tarvix_quick_tests):
// each area's setup registers itself under the area's name, and the
// program runs the one named by "-area <name>". The program imports every
// QML plugin it links (app/cmake/TarvixTargets.cmake writes the list).
#pragma once

#include <QtCore/QObject>

#include <memory>

namespace tarvix::testing {

using QuickSetupFactory = std::unique_ptr<QObject> (*)();
bool registerQuickSetup(const char* area, QuickSetupFactory make);

}  // namespace tarvix::testing

#define TARVIX_QUICK_TEST_SETUP_JOIN(a, b) a##b
// The setup class (a QObject with the Qt Quick Test slots) of an area.
#define TARVIX_QUICK_TEST_SETUP(area, Setup)                                                        \
  namespace {                                                                                       \
  [[maybe_unused]] const bool TARVIX_QUICK_TEST_SETUP_JOIN(tarvixQuickSetup_, area) =               \
      ::tarvix::testing::registerQuickSetup(#area, [] { return std::unique_ptr<QObject>(new Setup); }); \
  }
