// A full-width tile tinted with the colour: icon, title and a forward
// arrow.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.Widgets

AbstractButton {
    id: tile
    property string glyph
    property string title
    property color color: WidgetPalette.primary
    property bool dark: WidgetPalette.dark
    property var handler: null

    implicitHeight: 56
    onClicked: if (typeof handler === "function") handler()
    background: Rectangle {
        radius: 14
        color: Qt.rgba(tile.color.r, tile.color.g, tile.color.b, (tile.dark ? 0.2 : 0.1) + (tile.pressed ? 0.08 : 0))
    }
    contentItem: RowLayout {
        spacing: 12
        Item { implicitWidth: 4 }
        Label { text: tile.glyph; color: tile.color; font.pixelSize: 20 }
        Label {
            objectName: "tileTitle"
            Layout.fillWidth: true
            text: tile.title
            color: tile.color
            font.bold: true
            elide: Text.ElideRight
        }
        Label { text: "\u203A"; color: tile.color; font.pixelSize: 22 }
        Item { implicitWidth: 4 }
    }
}
