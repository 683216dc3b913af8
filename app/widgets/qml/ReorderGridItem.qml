// One removable card of the reorder grid: its child with a small filled
// close button 8 outside its top-right corner. Pressing it shrinks the
// card to 40 % and fades it out over 300 ms, then reports `remove()`.
// Another item at this place (a new `childKey`) brings it back.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets

Item {
    id: wrapper
    objectName: "reorderGridItem"

    default property alias child: slot.data
    // Identifies the item shown here; a new one resets the dismissal.
    property var childKey
    property bool showRemove: true
    // 0 .. 1 over the dismissal (on the curve below).
    property real dismissed: 0
    readonly property alias dismiss: dismiss

    signal remove()

    onChildKeyChanged: {
        dismiss.stop()
        dismissed = 0
        showRemove = true
    }

    Item {
        id: slot
        objectName: "reorderGridItemSlot"
        anchors.fill: parent
        scale: 1 - 0.6 * wrapper.dismissed
        opacity: 1 - wrapper.dismissed
    }

    Rectangle {
        objectName: "reorderGridRemove"
        visible: wrapper.showRemove
        width: 24
        height: 24
        radius: 12
        x: wrapper.width - width + 8
        y: -8
        color: Material.accentColor
        Text {
            anchors.centerIn: parent
            text: "\u2715"
            font.pixelSize: 20 * 0.6
            color: Material.background
        }
        Accessible.role: Accessible.Button
        Accessible.name: L10n.remove
        MouseArea {
            anchors.fill: parent
            onClicked: {
                wrapper.showRemove = false
                dismiss.restart()
            }
        }
    }

    NumberAnimation {
        id: dismiss
        objectName: "dismissController"
        target: wrapper
        property: "dismissed"
        from: 0
        to: 1
        duration: 300
        easing.type: Easing.BezierSpline
        easing.bezierCurve: [0.42, 0, 1, 1, 1, 1]
        onFinished: wrapper.remove()
    }

    readonly property LifeCycle lifeCycle: LifeCycle {
        view: "ReorderGridItem"
        owned: [dismiss]
    }
}
