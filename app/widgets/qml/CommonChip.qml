import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

// A chip: "delete" shows a delete affordance that emits pressed(), "action"
// is a flat action chip pressed as a whole (ChipType).
Item {
    id: chip

    property string label
    property string type: "action"
    property url avatar
    property font labelStyle: AppTheme.bodyMedium
    signal pressed()

    implicitWidth: face.implicitWidth
    implicitHeight: 32
    clip: true

    Rectangle {
        id: face
        anchors.fill: parent
        implicitWidth: content.implicitWidth + 16
        radius: 8
        antialiasing: true
        color: chip.type === "action" && area.pressed ? Qt.rgba(0, 0, 0, 0.08) : "transparent"
        border.width: 1
        border.color: WidgetPalette.outlineVariant

        Row {
            id: content
            anchors.centerIn: parent
            spacing: 0
            Image {
                visible: chip.avatar.toString() !== ""
                source: chip.avatar
                sourceSize: Qt.size(18, 18)
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                leftPadding: 4
                rightPadding: 4
                text: chip.label
                font: chip.labelStyle
                color: WidgetPalette.onSurfaceVariant
                anchors.verticalCenter: parent.verticalCenter
            }
            ToolButton {
                id: deleteButton
                visible: chip.type === "delete"
                text: "\u2715"
                implicitWidth: 24
                implicitHeight: 24
                padding: 0
                anchors.verticalCenter: parent.verticalCenter
                onClicked: chip.pressed()
            }
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: chip.type === "action"
        onClicked: chip.pressed()
    }
}
