// Tessarvind: the desktop app.
#include "shell/app_entry.hpp"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Tarvix_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_PanelPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_Pages_ActionsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_Pages_ProfilesPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_Pages_EditorPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_Pages_DashboardPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_Pages_ToolsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_Pages_ConnectionsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_Pages_ProvidersPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_Pages_LogsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvix_Pages_LandingPlugin)

int main(int argc, char** argv) { return tarvix::shell::runApp(argc, argv); }
