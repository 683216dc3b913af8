// A full-width bar tinted with the colour: the icon and the label in it.
import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

AbstractButton {
    id: button
    property string glyph
    property string label
    property color color: WidgetPalette.primary
    property var handler: null

    implicitHeight: 48
    onClicked: if (typeof handler === "function") handler()
    background: Rectangle {
        radius: 12
        color: Qt.rgba(button.color.r, button.color.g, button.color.b, button.pressed ? 0.22 : 0.12)
    }
    contentItem: Row {
        spacing: 8
        leftPadding: 16
        Label { text: button.glyph; color: button.color; font.pixelSize: 18; anchors.verticalCenter: parent.verticalCenter }
        Label {
            objectName: "copyLabel"
            text: button.label
            color: button.color
            font.bold: true
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
