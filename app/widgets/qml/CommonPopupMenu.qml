import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

// The popup menu card: its entries (PopupMenuItemData: { label, onPressed,
// icon, danger, subItems }) as rows, as wide as the widest row.
Rectangle {
    id: menu
    objectName: "commonPopupMenu"

    property var items: []
    property real minWidth: 200
    property real rowPadding: 16
    property real labelSize: 15
    readonly property alias list: list
    // The popup it is shown in (set by CommonPopupRoute).
    property var popupRoute: null

    implicitWidth: list.implicitWidth
    implicitHeight: list.implicitHeight
    radius: 14
    color: WidgetPalette.surfaceContainer
    border.width: 1
    border.color: WidgetPalette.outlineVariant
    clip: true

    PopupItemList {
        id: list
        anchors.fill: parent
        items: menu.items
        minWidth: menu.minWidth
        rowPadding: menu.rowPadding
        labelSize: menu.labelSize
        popupRoute: menu.popupRoute
    }
}
