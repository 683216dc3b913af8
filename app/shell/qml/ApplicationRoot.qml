// The root of the app's interface. The shell's state hosts (window, tray,
// hotkeys, system proxy, listeners) wrap the content here as they land; the
// content slot stays empty until the home shell fills it.
import QtQuick
import QtQuick.Controls.Material

Rectangle {
    id: root
    default property alias content: slot.data
    color: Material.background

    Item {
        id: slot
        objectName: "contentSlot"
        anchors.fill: parent
    }
}
