import QtQuick
import Tarvix.Widgets

// Marks the selected entry (the selected proxy of a group): a check on a
// round surface in the inverse primary.
Rectangle {
    id: badge

    readonly property real iconSize: 16
    readonly property real inset: 4

    implicitWidth: iconSize + 2 * inset
    implicitHeight: iconSize + 2 * inset
    radius: width / 2
    color: CardStyle.selectedBadgeColour(WidgetPalette.primary, WidgetPalette.dark)
    antialiasing: true

    Text {
        anchors.centerIn: parent
        width: badge.iconSize
        height: badge.iconSize
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: "\u2713"
        color: WidgetPalette.onSurface
        font.pixelSize: badge.iconSize
        font.bold: true
    }
}
