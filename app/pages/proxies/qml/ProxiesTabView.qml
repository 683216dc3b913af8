// The tab style: one tab per group and the current group's grid of cards,
// which keeps its scroll position per profile and group. When the tabs do
// not fit, a button over the row's right end opens a sheet of every group.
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
    // The row can scroll: its tabs are wider than the room 16 of space on
    // each side leaves.
    readonly property bool tabBarOverflows: tabs.contentWidth > tabRow.width - 32 + 0.5
    spacing: 0

    Item {
        id: tabRow
        Layout.fillWidth: true
        implicitHeight: tabs.implicitHeight
        TabBar {
            id: tabs
            objectName: "groupTabs"
            x: 16
            width: parent.width - 16 - (view.tabBarOverflows ? 32 : 16)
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
        // Over the row's right end, on the surface blending in over its
        // first tenth.
        Rectangle {
            visible: view.tabBarOverflows
            anchors.right: parent.right
            width: groupButton.width
            height: parent.height
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0.0; color: Qt.rgba(view.Material.background.r, view.Material.background.g, view.Material.background.b, 15 / 255) }
                GradientStop { position: 0.1; color: view.Material.background }
            }
            ToolButton {
                id: groupButton
                objectName: "groupSheetButton"
                anchors.verticalCenter: parent.verticalCenter
                text: Routes.isMobileView ? "\u2304" : "\u203A"
                onClicked: view.openGroupSheet()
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

    function openGroupSheet() {
        return Routes.openSheet(view, function () { return groupSheet.createObject(null) })
    }
    // A group pressed in the sheet: its tab, stored as the profile's group
    // (the controller leaves an unchanged choice alone), and the sheet closes.
    function chooseGroup(sheet, name) {
        const index = view.controller.groupNames.indexOf(name)
        if (index < 0) return
        view.controller.selectTab(index)
        Routes.popIfCurrent(sheet)
    }
    Component {
        id: groupSheet
        SheetScaffold {
            id: sheet
            objectName: "proxyGroupSheet"
            title: L10n.message("proxyGroup")
            body: Flickable {
                contentHeight: groupFlow.implicitHeight + 32
                clip: true
                Flow {
                    id: groupFlow
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 8
                    Repeater {
                        model: view.controller.groupNames
                        TextCard {
                            required property string modelData
                            objectName: "groupCard_" + modelData
                            text: modelData
                            isSelected: modelData === view.controller.currentGroupName
                            onPressed: view.chooseGroup(sheet, modelData)
                        }
                    }
                }
            }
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
