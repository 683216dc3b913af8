// A square 44 button with rounded corners and a 1.5 border: the icon in
// the accent colour when idle, a small spinner on the accent at 15 % when
// busy (200 ms change). The node list's sync and latency buttons.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvix.Widgets

AbstractButton {
    id: button
    property bool busy: false
    property string glyph
    property var handler: null
    property color accent: WidgetPalette.primary
    property color idleBackground: WidgetPalette.surfaceContainer
    property color idleBorder: WidgetPalette.outlineVariant

    implicitWidth: 44
    implicitHeight: 44
    onClicked: if (enabled && typeof handler === "function") handler()

    background: Rectangle {
        objectName: "buttonBackground"
        radius: 12
        border.width: 1.5
        color: button.busy ? Qt.rgba(button.accent.r, button.accent.g, button.accent.b, 0.15) : button.idleBackground
        border.color: button.busy ? button.accent : button.idleBorder
        Behavior on color { ColorAnimation { duration: 200 } }
        Behavior on border.color { ColorAnimation { duration: 200 } }
    }
    contentItem: Item {
        Label {
            objectName: "buttonIcon"
            anchors.centerIn: parent
            visible: !button.busy
            text: button.glyph
            font.pixelSize: 20
            color: button.accent
        }
        BusyIndicator {
            objectName: "buttonSpinner"
            anchors.centerIn: parent
            visible: button.busy
            running: button.busy
            width: 22
            height: 22
            Material.accent: button.accent
        }
    }
}
