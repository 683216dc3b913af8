// The root of the app's interface: the root navigator, whose first page is
// the content slot the home shell fills. Pages, sheets and dialogs open on
// it through Routes (Routes.navigatorKey is this navigator).
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets

Rectangle {
    id: root
    default property alias content: slot.data
    readonly property alias navigator: navigator
    color: Material.background

    Navigator {
        id: navigator
        objectName: "rootNavigator"
        anchors.fill: parent
        initialItem: Item {
            id: slot
            objectName: "contentSlot"
        }
    }

    Component.onCompleted: Routes.navigatorKey = navigator
    Component.onDestruction: if (Routes.navigatorKey === navigator) Routes.navigatorKey = null
}
