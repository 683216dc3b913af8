// The plan card's stand-in while its data loads: a rounded bordered card
// whose fill pulses between 30 % and 70 % (1.2 s each way), with four
// grey bars.
import QtQuick
import Tarvix.Widgets

Rectangle {
    id: card
    objectName: "loadingPlaceholderCard"
    property color cardColour: WidgetPalette.surfaceContainer
    property color borderColour: WidgetPalette.outlineVariant
    property real pulse: 0.3

    implicitHeight: 180
    radius: 20
    color: "transparent"
    border.width: 1.5
    border.color: borderColour

    Rectangle {
        anchors.fill: parent
        anchors.margins: 1.5
        radius: card.radius - 1.5
        color: card.cardColour
        opacity: card.pulse
    }
    SequentialAnimation on pulse {
        loops: Animation.Infinite
        running: card.visible
        NumberAnimation { from: 0.3; to: 0.7; duration: 1200; easing.type: Easing.InOutQuad }
        NumberAnimation { from: 0.7; to: 0.3; duration: 1200; easing.type: Easing.InOutQuad }
    }
    Column {
        x: 20
        y: 20
        width: card.width - 40
        readonly property color bar: Qt.rgba(0.5, 0.5, 0.5, 0.3)
        Rectangle { width: 80; height: 14; radius: 4; color: parent.bar }
        Item { width: 1; height: 12 }
        Rectangle { width: 140; height: 20; radius: 4; color: parent.bar }
        Item { width: 1; height: 8 }
        Rectangle { width: 100; height: 13; radius: 4; color: parent.bar }
        Item { width: 1; height: 20 }
        Rectangle { width: parent.width; height: 10; radius: 4; color: parent.bar }
    }
}
