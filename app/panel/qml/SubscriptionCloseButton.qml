// The subscription status dialog's close button, with the host's label.
import QtQuick
import QtQuick.Controls
import Tarvix.L10n
import Tarvix.Widgets

AbstractButton {
    id: button
    objectName: "subscriptionCloseButton"
    property string label: L10n.message("subClose")
    property var handler: null
    property bool darkTheme: false
    property color textColour: WidgetPalette.onSurface
    implicitHeight: 44
    implicitWidth: Math.max(120, row.implicitWidth + 24)
    onClicked: if (typeof handler === "function") handler()
    background: Rectangle {
        radius: 12
        border.width: 1.2
        border.color: button.darkTheme ? Qt.rgba(1, 1, 1, 0.15) : Qt.rgba(0, 0, 0, 0.10)
        color: button.darkTheme ? Qt.rgba(1, 1, 1, 0.04) : Qt.rgba(0, 0, 0, 0.03)
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 6
            Label { text: "\u2715"; color: button.textColour }
            Label { objectName: "closeLabel"; text: button.label; color: button.textColour }
        }
    }
}
