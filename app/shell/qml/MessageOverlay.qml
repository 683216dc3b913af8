// The in-app messages over the whole window: the newest at the top right,
// below the overlay's top offset. A sideways swipe removes it; its action
// button removes it, then runs the action.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Shell

Item {
    id: overlay
    objectName: "messageOverlay"
    property MessageOverlayModel messages: null
    property real topOffset: 0
    readonly property bool showing: messages !== null && messages.count > 0

    Rectangle {
        id: card
        objectName: "messageCard"
        visible: overlay.showing
        anchors.right: parent.right
        anchors.rightMargin: 12
        y: overlay.topOffset + 8
        width: Math.min(500, overlay.width - 24)
        height: Math.max(54, row.implicitHeight + 24)
        radius: 16
        color: Qt.rgba(Material.background.r, Material.background.g, Material.background.b, 0.9)
        border.width: 0.5
        border.color: Qt.rgba(0, 0, 0, 0.12)
        Behavior on height { NumberAnimation { duration: 100 } }

        Row {
            id: row
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 16
            Label {
                objectName: "messageText"
                width: row.width - (action.visible ? action.width + row.spacing : 0)
                text: overlay.messages ? overlay.messages.lastText : ""
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                anchors.verticalCenter: parent.verticalCenter
            }
            Button {
                id: action
                objectName: "messageAction"
                visible: overlay.messages !== null && overlay.messages.lastActionLabel !== ""
                text: overlay.messages ? overlay.messages.lastActionLabel : ""
                flat: true
                highlighted: true
                anchors.verticalCenter: parent.verticalCenter
                onClicked: overlay.messages.pressAction(overlay.messages.lastId)
            }
        }

        DragHandler {
            id: swipe
            target: null
            yAxis.enabled: false
            onActiveChanged: {
                if (!active && Math.abs(translation.x) > 40 && overlay.messages)
                    overlay.messages.dismiss(overlay.messages.lastId)
            }
        }
    }
}
