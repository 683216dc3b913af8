import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.Widgets

// The rows of a popup menu. An entry with sub-entries replaces the list in
// place (with a back arrow); a plain entry closes the popup first, then
// runs its action; one with neither is faded and does nothing.
Item {
    id: list

    property var items: []
    property real minWidth: 200
    property real rowPadding: 16
    property real labelSize: 15
    property var subItems: []
    property var subTitle: undefined
    property bool showSubmenu: false
    readonly property LifeCycle lifeCycle: LifeCycle { view: "PopupItemList" }

    // As wide as the widest row (the rows then fill that width).
    readonly property real mainWidth: {
        let w = minWidth
        for (let i = 0; i < entries.count; ++i) {
            const row = entries.itemAt(i)
            if (row) w = Math.max(w, row.children[0].implicitWidth)
        }
        return w
    }
    implicitWidth: showSubmenu && sub.item ? sub.item.implicitWidth : mainWidth
    implicitHeight: showSubmenu && sub.item ? sub.item.implicitHeight : main.implicitHeight
    Behavior on implicitHeight  {
        NumberAnimation {
            duration: 250
            easing.type: Easing.BezierSpline
            easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
        }
    }

    // The popup around the list (set by the route), closed before an
    // action runs.
    property var popupRoute: null
    function closePopup() {
        if (popupRoute)
            popupRoute.close();
    }
    function choose(entry) {
        if (entry.subItems && entry.subItems.length > 0) {
            subItems = entry.subItems;
            subTitle = entry.label;
            showSubmenu = true;
        } else if (typeof entry.onPressed === "function") {
            closePopup();
            entry.onPressed();
        }
    }

    Column {
        id: main
        objectName: "popupMainList"
        width: list.width
        opacity: list.showSubmenu ? 0 : 1
        visible: opacity > 0
        enabled: !list.showSubmenu
        Behavior on opacity  {
            NumberAnimation {
                duration: 250
            }
        }

        Repeater {
            id: entries
            model: list.items
            delegate: Column {
                id: entryRow
                required property var modelData
                required property int index
                width: main.width

                Rectangle {
                    objectName: "popupEntry"
                    readonly property bool danger: entryRow.modelData.danger === true
                    readonly property bool usable: typeof entryRow.modelData.onPressed === "function" || (entryRow.modelData.subItems || []).length > 0
                    readonly property color ink: danger ? WidgetPalette.onError : WidgetPalette.onSurface
                    readonly property string label: entryRow.modelData.label
                    width: entryRow.width
                    implicitWidth: Math.max(list.minWidth, rowContent.implicitWidth + list.rowPadding + 64)
                    implicitHeight: rowContent.implicitHeight + 2 * list.rowPadding
                    height: implicitHeight
                    color: danger ? WidgetPalette.error : WidgetPalette.surfaceContainerHigh
                    opacity: area.pressed ? 0.85 : 1

                    RowLayout {
                        id: rowContent
                        x: list.rowPadding
                        y: list.rowPadding
                        width: parent.width - list.rowPadding - 64
                        spacing: 16
                        Image {
                            visible: !!entryRow.modelData.icon
                            source: entryRow.modelData.icon || ""
                            sourceSize: Qt.size(19, 19)
                            opacity: parent.parent.usable ? 1 : 77 / 255
                        }
                        Label {
                            text: entryRow.modelData.label
                            font.pixelSize: list.labelSize
                            color: parent.parent.ink
                            opacity: parent.parent.usable ? 1 : 77 / 255
                            Layout.fillWidth: true
                        }
                    }
                    MouseArea {
                        id: area
                        anchors.fill: parent
                        enabled: parent.usable
                        onClicked: list.choose(entryRow.modelData)
                    }
                }
                // A divider of height 0 after every entry but the last.
                Item {
                    width: 1
                    height: 0
                    visible: entryRow.index < list.items.length - 1
                }
            }
        }
    }

    // The open submenu: a back arrow and its title over a nested list.
    Loader {
        id: sub
        width: list.width
        active: list.subItems.length > 0
        opacity: list.showSubmenu ? 1 : 0
        visible: opacity > 0
        enabled: list.showSubmenu
        Behavior on opacity  {
            NumberAnimation {
                duration: 250
            }
        }
        sourceComponent: Item {
            implicitWidth: Math.max(headerBox.implicitWidth, nested.item ? nested.item.implicitWidth : 0)
            implicitHeight: headerBox.height + (nested.item ? nested.item.implicitHeight : 0)
            // Padding 8 left, 6 top, 2 bottom.
            Item {
                id: headerBox
                implicitWidth: header.implicitWidth + 8
                implicitHeight: header.implicitHeight + 8
                width: implicitWidth
                height: implicitHeight
                RowLayout {
                    id: header
                    x: 8
                    y: 6
                    spacing: 4
                    ToolButton {
                        objectName: "popupBack"
                        text: "\u2190"
                        padding: 8
                        implicitWidth: 18 + 16
                        implicitHeight: 18 + 16
                        font.pixelSize: 18
                        Material.foreground: Qt.rgba(WidgetPalette.onSurfaceVariant.r, WidgetPalette.onSurfaceVariant.g, WidgetPalette.onSurfaceVariant.b, 204 / 255)
                        onClicked: list.showSubmenu = false
                    }
                    Label {
                        visible: list.subTitle !== undefined
                        text: list.subTitle || ""
                        font: AppTheme.bodySmall
                        color: Qt.rgba(WidgetPalette.onSurfaceVariant.r, WidgetPalette.onSurfaceVariant.g, WidgetPalette.onSurfaceVariant.b, 204 / 255)
                    }
                }
            }
            // By name: a list may not hold its own type directly.
            Loader {
                id: nested
                y: headerBox.height
                width: parent.width
                Component.onCompleted: setSource(Qt.resolvedUrl("PopupItemList.qml"), {
                    width: Qt.binding(function () { return nested.width }),
                    items: Qt.binding(function () { return list.subItems }),
                    minWidth: Qt.binding(function () { return list.minWidth }),
                    rowPadding: Qt.binding(function () { return list.rowPadding }),
                    labelSize: Qt.binding(function () { return list.labelSize }),
                    popupRoute: Qt.binding(function () { return list.popupRoute })
                })
            }
        }
    }
}
