// "Theme": theme mode, the colour swatches and the language choices.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Settings

Item {
    id: page
    objectName: "themePage"
    readonly property alias model: theme

    ThemeSettingsModel { id: theme }

    CommonScaffold {
        anchors.fill: parent
        title: L10n.message("theme")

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
                ThemeSwatches { Layout.fillWidth: true; Layout.maximumWidth: parent.width; model: theme }
                Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.25) }
                ColumnLayout {
                    Label { text: L10n.message("language"); font.bold: true; font.pixelSize: 16 }
                    // Fixed, as the page's design has it.
                    Label { text: "Select your preferred language"; opacity: 0.7 }
                }
                LanguageGrid { Layout.fillWidth: true; model: theme }
            }
        }
    }
}
