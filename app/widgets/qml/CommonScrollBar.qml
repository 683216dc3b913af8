// The app's scrollbar: 6 thick with round ends, shown only while its view
// scrolls (the app passes false for both flags), the thumb draggable.
// Attach it with ScrollBar.vertical / ScrollBar.horizontal.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

ScrollBar {
    id: bar
    objectName: "commonScrollBar"
    property bool thumbVisibility: false
    property bool trackVisibility: false

    policy: thumbVisibility ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    interactive: true
    padding: 0
    implicitWidth: orientation === Qt.Vertical ? 6 : 100
    implicitHeight: orientation === Qt.Horizontal ? 6 : 100
    contentItem: Rectangle {
        objectName: "scrollThumb"
        implicitWidth: 6
        implicitHeight: 6
        radius: 6
        color: bar.pressed ? bar.Material.scrollBarPressedColor
                           : bar.hovered ? bar.Material.scrollBarHoveredColor : bar.Material.scrollBarColor
        opacity: bar.policy === ScrollBar.AlwaysOn || bar.active && bar.size < 1 ? 1 : 0
    }
    background: Rectangle {
        objectName: "scrollTrack"
        radius: 6
        color: bar.Material.scrollBarColor
        opacity: bar.trackVisibility ? 0.3 : 0
    }
}
