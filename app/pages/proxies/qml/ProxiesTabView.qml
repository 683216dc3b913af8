// The tab style: one tab per group and the current group's grid of cards,
// which keeps its scroll position per profile and group.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

ColumnLayout {
    id: view
    objectName: "proxiesTabView"
    property var controller
    readonly property alias grid: grid
    spacing: 0

    TabBar {
        id: tabs
        objectName: "groupTabs"
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        currentIndex: view.controller.currentIndex
        Repeater {
            model: view.controller.groupNames
            delegate: TabButton {
                required property string modelData
                required property int index
                objectName: "groupTab_" + modelData
                text: modelData
                width: implicitWidth
                onClicked: view.controller.selectTab(index)
            }
        }
    }

    GridView {
        id: grid
        objectName: "proxiesGrid"
        property string group: view.controller.currentGroupName
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.margins: 8
        clip: true
        cellWidth: width / Math.max(1, view.controller.columns)
        cellHeight: view.controller.cardHeight + 8
        model: view.controller.cards
        ScrollBar.vertical: CommonScrollBar {}
        // A new group starts where it was left (its reset scrolls to the top
        // first, which is not kept).
        property bool restoring: false
        onGroupChanged: {
            restoring = true
            Qt.callLater(function () {
                grid.contentY = view.controller.scrollPosition(grid.group)
                grid.restoring = false
            })
        }
        onContentYChanged: if (!restoring) view.controller.saveScrollPosition(group, contentY)
        delegate: Item {
            required property string name
            required property string type
            required property string desc
            required property string badgeKind
            required property string badgeText
            required property string badgeColour
            required property bool selected
            required property bool fixed
            width: grid.cellWidth
            height: grid.cellHeight
            ProxyCard {
                x: 4
                width: parent.width - 8
                height: view.controller.cardHeight
                groupName: grid.group
                name: parent.name
                proxyType: parent.type
                desc: parent.desc
                cardType: view.controller.cardType
                badgeKind: parent.badgeKind
                badgeText: parent.badgeText
                badgeColour: parent.badgeColour
                selected: parent.selected
                fixed: parent.fixed
                onSelectRequested: view.controller.selectProxy(grid.group, name)
                onTestRequested: view.controller.testProxy(grid.group, name)
            }
        }
        NumberAnimation {
            id: locate
            target: grid; property: "contentY"; duration: 300
            easing.type: Easing.Bezier
            easing.bezierCurve: [0.42, 0, 1, 1, 1, 1]
        }
    }

    // Scrolls the grid to the chosen proxy's row; nothing when it fits.
    function locateSelected() {
        const max = Math.max(0, grid.contentHeight - grid.height)
        const target = view.controller.locateTarget(max)
        if (target < 0) return false
        locate.to = target
        locate.restart()
        return true
    }
}
