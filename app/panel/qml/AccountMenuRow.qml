// One row of the account menu: icon, label, chevron; the whole row taps.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.Widgets

ItemDelegate {
    id: row
    property string glyph
    property string label
    property color accent: WidgetPalette.primary
    property color textColour: WidgetPalette.onSurface
    property var handler: null

    implicitHeight: 56
    onClicked: if (typeof handler === "function") handler()
    contentItem: RowLayout {
        spacing: 14
        Label { text: row.glyph; color: row.accent; font.pixelSize: 20 }
        Label { Layout.fillWidth: true; text: row.label; color: row.textColour; font.pixelSize: 15 }
        Label { text: "\u203A"; color: row.accent; font.pixelSize: 22 }
    }
}
