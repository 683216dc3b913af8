import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

// A two-state check box drawn as a circle; a change emits changed(value).
AbstractButton {
    id: box

    property bool value: false
    signal changed(bool value)

    implicitWidth: 24
    implicitHeight: 24
    padding: 0
    onClicked: changed(!value)

    contentItem: Item {}
    background: Rectangle {
        radius: width / 2
        color: box.value ? WidgetPalette.primary : "transparent"
        border.width: box.value ? 0 : 2
        border.color: WidgetPalette.onSurfaceVariant
        antialiasing: true
        Text {
            anchors.centerIn: parent
            visible: box.value
            text: "\u2713"
            color: WidgetPalette.dark ? "#000000" : "#ffffff"
            font.pixelSize: 15
            font.bold: true
        }
    }
}
