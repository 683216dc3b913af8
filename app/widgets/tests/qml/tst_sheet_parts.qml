import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Tarvix.Testing
import Tarvix.Widgets

// The side sheet's box and clip record, its accessibility nodes; the
// section list; the compact scopes; the scrollbar; the app-bar update.
Item {
    id: window
    width: 800
    height: 600

    Navigator {
        id: root
        anchors.fill: parent
        initialItem: Item {}
        Component.onCompleted: Routes.navigatorKey = root
    }
    Component {
        id: sheetContent
        SheetScaffold { title: "Details" }
    }
    Component { id: rowA; Label { text: "A"; height: 40 } }
    Component { id: rowB; Label { text: "B"; height: 40 } }
    Component {
        id: list
        ItemListView { width: 400; height: 400 }
    }
    Component {
        id: compact
        Row {
            property alias textScope: textScope
            property alias iconScope: iconScope
            CompactTextButtonScope {
                id: textScope
                property int more: 0
                Button { objectName: "flatText"; flat: true; text: "Edit" }
                Button { objectName: "raisedText"; text: "Save" }
                Row {
                    Repeater {
                        model: textScope.more
                        Button { flat: true; text: "More" }
                    }
                }
            }
            CompactIconButtonScope {
                id: iconScope
                ToolButton { objectName: "iconButton"; display: AbstractButton.IconOnly; icon.name: "edit" }
            }
        }
    }
    Component {
        id: scaffold
        PageScaffold { width: 400; height: 300; searchState: ({ onSearch: function (t) {} }) }
    }

    TestCase {
        name: "SheetParts"
        when: windowShown

        function init() {
            Routes.isMobileView = false
            AnimationClock.install()
        }
        function cleanup() {
            for (let i = 0; i < 8 && root.currentRoute; ++i) {
                root.pop(undefined)
                AnimationClock.advance(300)
            }
            AnimationClock.uninstall()
        }

        function test_sideSheetSlidesInTheBoxAndClipsTheBarrier() {
            const route = Routes.openSidePage(window, sheetContent, { width: 300 })
            const popup = route.popup
            const box = findChild(popup.contentItem, "sheetBox")
            const barrier = findChild(popup.contentItem, "sheetBarrier")
            verify(box)
            // Reported once, before the slide ends; the barrier leaves the sheet out.
            compare(box.reportedSize, Qt.size(300, 600))
            compare(popup.clipDetails.right, 300)
            compare(barrier.width, 500)
            AnimationClock.advance(150)
            verify(popup.sheet.x > 500 && popup.sheet.x < 800)
            AnimationClock.advance(150)
            compare(popup.sheet.x, 500)
            compare(route.content.width, 300)
            compare(route.content.parent.objectName, "sheetSlot")
            // Accessibility: a barrier button named by the toolkit, a dialog named by the content.
            compare(barrier.Accessible.role, Accessible.Button)
            verify(barrier.Accessible.name.length > 0)
            compare(popup.sheet.Accessible.role, Accessible.Dialog)
            compare(popup.sheet.Accessible.name, "Details")
            // A tap on the sheet keeps it; one on the barrier closes it.
            mouseClick(window, 700, 300)
            AnimationClock.advance(200)
            compare(route.done, false)
            mouseClick(window, 100, 300)
            AnimationClock.advance(200)
            compare(route.done, true)
        }

        function test_pageRouteIsOneAccessibleNode() {
            const route = Routes.openPage(sheetContent, window)
            AnimationClock.advance(300)
            compare(route.container.Accessible.role, Accessible.Pane)
            compare(route.container.Accessible.name, "Details")
        }

        function test_sectionItemsInAList() {
            compare(SectionItems.sectionItems([], "Title").length, 0)
            const entries = SectionItems.sectionItems([rowA, rowB], "General")
            compare(entries.length, 3)
            compare(entries[0].title, "General")
            compare(entries[1].radius, 20)
            compare(entries[1].insets.left, 16)
            const view = createTemporaryObject(list, window, { items: entries.concat([rowA]) })
            view.forceLayout()
            compare(view.count, 4)
            compare(view.footerItem.height, 16)
            const card = findChild(view.itemAtIndex(1), "sectionCard")
            verify(card.visible)
            compare(card.type, "filled")
            compare(card.radius, 20)
            compare(card.x, 16)
        }

        function test_compactScopesStyleTheirButtons() {
            const row = createTemporaryObject(compact, window)
            const flat = findChild(row, "flatText")
            const raised = findChild(row, "raisedText")
            const icon = findChild(row, "iconButton")
            compare(flat.leftPadding, 8)
            compare(flat.topPadding, 0)
            compare(flat.topInset, 0)
            verify(raised.leftPadding !== 8 || raised.topInset !== 0)
            compare(icon.leftPadding, 4)
            compare(icon.icon.width, 40)
            compare(row.textScope.styled, 1)
            compare(row.iconScope.styled, 1)
            // Buttons that arrive later are styled too.
            row.textScope.more = 2
            compare(row.textScope.styled, 3)
        }

        function test_scrollBarIsThinAndRound() {
            const view = createTemporaryObject(list, window, { items: [rowA, rowB, rowA, rowB, rowA, rowB, rowA, rowB, rowA, rowB, rowA, rowB] })
            const bar = view.ScrollBar.vertical
            compare(bar.objectName, "commonScrollBar")
            compare(bar.width, 6)
            compare(bar.contentItem.radius, 6)
            compare(bar.policy, ScrollBar.AsNeeded)
        }

        function test_updateAppBarSearchState() {
            const page = createTemporaryObject(scaffold, window)
            compare(page.appBarState.searchState.query, null)
            page.updateAppBarSearchState(function (s) { return { autoAddSearch: true, query: "" } })
            verify(page.searching)
            page.updateAppBarSearchState(function (s) { return undefined })
            verify(page.searching)
            compare(page.appBarState.actions, 0)
            page.updateAppBarSearchState(function (s) { return { autoAddSearch: true, query: null } })
            verify(!page.searching)
            page.updateAppBarSearchState(function (s) { return null })
            compare(page.appBarState.searchState, null)
            verify(!findChild(page, "searchButton").visible)
        }
    }
}
