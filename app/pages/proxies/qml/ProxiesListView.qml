// The list style: every group a section that folds, its header pinned at
// the top while its section is scrolled under it.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Item {
    id: view
    objectName: "proxiesListView"
    property var controller
    readonly property alias list: list
    property var sticky: ({ offset: 0, currentIndex: -1, groupName: "" })
    Connections {
        target: view.controller
        function onChanged() { Qt.callLater(view.updateSticky) }
    }

    function updateSticky() { sticky = controller.stickyHeaderAt(list.contentY - list.originY) }
    function maxExtent() { return Math.max(0, list.contentHeight - list.height) }
    function toggle(name) {
        const target = controller.revealTarget(name, list.height, list.contentY - list.originY, maxExtent())
        if (target >= 0) list.contentY = list.originY + target
        controller.toggleGroup(name)
        Qt.callLater(updateSticky)
    }
    function scrollToSelected(name) {
        reveal.to = list.originY + Math.min(maxExtent(), Math.max(0, controller.selectedRowTarget(name)))
        reveal.restart()
    }

    ListView {
        id: list
        objectName: "proxiesList"
        anchors.fill: parent
        anchors.margins: 16
        clip: true
        model: view.controller.groupList
        ScrollBar.vertical: CommonScrollBar {}
        onContentYChanged: view.updateSticky()
        onCountChanged: Qt.callLater(view.updateSticky)
        delegate: Item {
            id: entry
            required property string kind
            required property string groupName
            required property string groupType
            required property real itemHeight
            required property bool expanded
            required property string selectedName
            required property string groupIcon
            required property var cards
            width: list.width
            height: itemHeight
            Loader {
                anchors.fill: parent
                active: entry.kind === "header"
                sourceComponent: ProxyGroupHeader {
                    name: entry.groupName
                    groupType: entry.groupType
                    expanded: entry.expanded
                    selectedName: entry.selectedName
                    icon: entry.groupIcon
                    iconStyle: view.controller.style.iconStyle || "standard"
                    onToggled: view.toggle(entry.groupName)
                    onLocate: view.scrollToSelected(entry.groupName)
                    onTest: view.controller.testGroup(entry.groupName)
                }
            }
            Row {
                visible: entry.kind === "row"
                spacing: 8
                Repeater {
                    model: entry.kind === "row" ? entry.cards : []
                    delegate: ProxyCard {
                        required property var modelData
                        width: (list.width - 8 * (view.controller.columns - 1)) / Math.max(1, view.controller.columns)
                        height: entry.itemHeight
                        groupName: entry.groupName
                        name: modelData.name
                        proxyType: modelData.type
                        desc: modelData.desc
                        cardType: view.controller.cardType
                        badgeKind: modelData.badgeKind
                        badgeText: modelData.badgeText
                        badgeColour: modelData.badgeColour
                        selected: modelData.selected
                        fixed: modelData.fixed
                        onSelectRequested: view.controller.selectProxy(entry.groupName, name)
                        onTestRequested: view.controller.testProxy(entry.groupName, name)
                    }
                }
            }
        }
        NumberAnimation {
            id: reveal
            target: list; property: "contentY"; duration: 300
            easing.type: Easing.Bezier
            easing.bezierCurve: [0.42, 0, 1, 1, 1, 1]
        }
    }

    // The pinned header: an opaque box over the list's top.
    Rectangle {
        objectName: "pinnedHeader"
        visible: view.sticky.groupName !== "" && view.sticky.currentIndex >= 0
        x: 0
        y: -view.sticky.offset
        width: view.width
        height: 16 + view.controller.headerHeight + 8
        color: WidgetPalette.surface
        clip: true
        ProxyGroupHeader {
            x: 16
            y: 16
            width: parent.width - 32
            height: view.controller.headerHeight
            name: view.sticky.groupName
            groupType: view.sticky.groupType || ""
            expanded: view.sticky.expanded === true
            selectedName: view.sticky.selectedName || ""
            icon: view.sticky.groupIcon || ""
            iconStyle: view.controller.style.iconStyle || "standard"
            enterAnimated: false
            objectName: "pinnedGroupHeader"
            onToggled: view.toggle(name)
            onLocate: view.scrollToSelected(name)
            onTest: view.controller.testGroup(name)
        }
    }
}
