// Tessarvind: the desktop app. Its QML modules are linked in by the build
// (the tarvix_<area>_qml targets); each registers itself.
#include "shell/app_entry.hpp"

int main(int argc, char** argv) { return tarvix::shell::runApp(argc, argv); }
