// The full-width "New Ticket" button with a plus, filled with the accent.
import QtQuick
import QtQuick.Controls
import Tarvix.L10n
import Tarvix.Widgets

AbstractButton {
    id: button
    property var handler: null
    implicitHeight: 48
    onClicked: if (typeof handler === "function") handler()
    background: Rectangle {
        radius: 14
        color: WidgetPalette.primary
        opacity: button.pressed ? 0.85 : 1
    }
    contentItem: Item {
        Row {
            spacing: 8
            anchors.centerIn: parent
            Label { text: "+"; color: "white"; font.pixelSize: 20; font.bold: true; anchors.verticalCenter: parent.verticalCenter }
            Label { text: L10n.message("panelNewTicket"); color: "white"; font.bold: true; anchors.verticalCenter: parent.verticalCenter }
        }
    }
}
