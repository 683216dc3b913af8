// The dashboard: the cards of dashboardWidgets in a staggered grid, or in
// the reorder grid while editing (drag, remove, add; every change of the
// order is stored). Back while editing saves and leaves edit mode.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets
import Tarvix.L10n
import Tarvix.Pages.Dashboard

Item {
    id: page
    objectName: "dashboardPage"
    property string label: "dashboard"
    readonly property alias board: board
    readonly property alias cards: cards
    readonly property alias editGrid: editLoader.item
    // The home shell's back pops an inner navigator deeper than one page:
    // while editing that is leaving edit mode.
    readonly property QtObject innerNavigator: board.editing ? editBack : null

    QtObject {
        id: editBack
        readonly property int depth: 2
        function pop() { page.toggleEditMode() }
    }

    DashboardBoard {
        id: board
        textScale: AppTheme.textScale
    }
    DashboardCards { id: cards }

    // The first frame the page is drawn in.
    property bool drawn: false
    Connections {
        target: page.Window.window
        enabled: !page.drawn && page.visible
        function onFrameSwapped() {
            page.drawn = true
            board.markFirstFrame()
        }
    }

    Component {
        id: cardOf
        DashboardCardView {}
    }
    function itemOf(kind) {
        return { kind: kind, crossAxisCellCount: board.spanOf(kind), content: cardOf, cards: cards, board: board }
    }
    function gridItems() { return board.kinds.map(itemOf) }

    // Waits for a running drop, then stores the grid's order.
    function saveDashboardWidgets(done) {
        const grid = editLoader.item
        if (!grid) {
            if (done) done()
            return
        }
        grid.pendingDrop.then(function () {
            board.saveOrder(grid.committedItems.map(function (i) { return i.kind }))
            if (done) done()
        })
    }
    function toggleEditMode() {
        if (board.editing) saveDashboardWidgets(board.toggleEditMode)
        else board.toggleEditMode()
    }
    function addWidget(kind) {
        const grid = editLoader.item
        if (!grid) return
        const next = grid.committedItems.slice()
        next.push(itemOf(kind))
        grid.itemsNotifier = next
    }

    // The page covers what lies below it (the bar's pages under an off-bar
    // page).
    Rectangle {
        anchors.fill: parent
        color: page.Material.background
    }

    PageScaffold {
        id: scaffold
        anchors.fill: parent
        title: L10n.message("dashboard")
        flickable: scroll
        actions: [
            CoreStatusButton {
                visible: !board.editing
                board: board
            },
            ToolButton {
                objectName: "add-icon"
                visible: board.editing && board.addable.length > 0
                text: "\u2295"
                font.pixelSize: 20
                onClicked: Routes.openSheet(page, addSheet)
            },
            ToolButton {
                objectName: board.editing ? "save-icon" : "edit-icon"
                text: board.editing ? "\u2713" : "\u270E"
                font.pixelSize: 20
                onClicked: page.toggleEditMode()
            }
        ]
        floatingActionButton: StartButton {}

        Flickable {
            id: scroll
            clip: true
            contentWidth: width
            contentHeight: content.height + 16 + 88
            Item {
                id: content
                x: 16
                y: 16
                width: scroll.width - 32
                height: board.editing ? (editLoader.item ? editLoader.item.implicitHeight : 0) : staggered.implicitHeight
                StaggeredGrid {
                    id: staggered
                    objectName: "dashboardGrid"
                    visible: !board.editing
                    width: parent.width
                    crossAxisCount: board.columns
                    mainAxisSpacing: board.spacing
                    crossAxisSpacing: board.spacing
                    Repeater {
                        model: board
                        DashboardCardView {
                            kind: model.kind
                            StaggeredGrid.crossAxisCellCount: model.span
                            height: implicitHeight
                            board: page.board
                            cards: page.cards
                        }
                    }
                }
                Loader {
                    id: editLoader
                    active: board.editing
                    width: parent.width
                    sourceComponent: ReorderGrid {
                        objectName: "dashboardEditGrid"
                        width: content.width
                        crossAxisCount: board.columns
                        mainAxisSpacing: board.spacing
                        crossAxisSpacing: board.spacing
                        onChanged: page.saveDashboardWidgets()
                        items: page.gridItems()
                    }
                }
            }
        }
    }

    Component {
        id: addSheet
        AddDashboardWidgetsView {
            board: page.board
            cards: page.cards
            onAdd: function (kind) { page.addWidget(kind) }
        }
    }
}
