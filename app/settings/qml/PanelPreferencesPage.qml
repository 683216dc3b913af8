// The panel's "Preferences": theme mode, theme colour and language in
// three cards.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Settings

Item {
    id: page
    objectName: "panelPreferencesPage"
    readonly property alias model: theme

    ThemeSettingsModel { id: theme }

    component PreferenceCard: Rectangle {
        default property alias content: inner.data
        Layout.fillWidth: true
        implicitHeight: inner.implicitHeight + 32
        radius: 16
        color: Qt.rgba(Material.foreground.r, Material.foreground.g, Material.foreground.b, 0.04)
        ColumnLayout {
            id: inner
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 12
        }
    }

    CommonScaffold {
        anchors.fill: parent
        title: L10n.message("panelPreferences")

        Flickable {
            anchors.fill: parent
            clip: true
            contentHeight: column.implicitHeight + 32
            ColumnLayout {
                id: column
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 16
                PreferenceCard {
                    objectName: "themeModeCard"
                    RowLayout {
                        Layout.fillWidth: true
                        ColumnLayout {
                            Layout.fillWidth: true
                            Label { text: L10n.message("themeMode"); font.bold: true; font.pixelSize: 16 }
                            Label { text: L10n.message("themeDesc"); opacity: 0.7 }
                        }
                        Item { Layout.fillWidth: true }
                        ThemeModeButtons { model: theme }
                    }
                }
                PreferenceCard {
                    objectName: "themeColorCard"
                    Label { text: L10n.message("themeColor"); font.bold: true; font.pixelSize: 16 }
                    ThemeSwatches { Layout.fillWidth: true; Layout.maximumWidth: parent.width; model: theme }
                }
                PreferenceCard {
                    objectName: "languageCard"
                    Label { text: L10n.message("language"); font.bold: true; font.pixelSize: 16 }
                    LanguageGrid { Layout.fillWidth: true; model: theme }
                }
            }
        }
    }
}
