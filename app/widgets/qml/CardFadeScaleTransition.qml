import QtQuick
import Tarvix.Widgets

// A card at `animation` (0..1) of its entry: opaque from 30 % on, growing
// from 70 % along the decelerate curve.
Item {
    id: root

    property real animation: 1
    default property alias content: holder.data
    readonly property var look: CardStyle.fadeScale(animation)

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
        opacity: root.look.opacity
        scale: root.look.scale
    }
}
