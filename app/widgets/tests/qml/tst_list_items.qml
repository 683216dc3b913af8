import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvix.Widgets

// List rows on a root navigator: a switch row flips once per tap, the
// options dialog opens at the current option and gives undefined when
// dismissed, a page row hands its page's result to closed.
Item {
    id: window
    width: 720
    height: 720

    Navigator {
        id: root
        anchors.fill: parent
        initialItem: Item {}
        Component.onCompleted: Routes.navigatorKey = root
    }

    Component {
        id: switchRow
        ListItem {
            width: 400
            title: "Switch row"
            property var calls: []
            delegate: SwitchItem {
                value: false
                onChanged: function (v) { calls.push(v) }
            }
        }
    }
    Component {
        id: optionsRow
        ListItem {
            width: 400
            title: "Options row"
            property var calls: []
            property var options: Array.from({ length: 50 }, (_, i) => i)
            delegate: OptionsItem {
                title: "Pick"
                options: Array.from({ length: 50 }, (_, i) => i)
                value: 49
                textOf: function (o) { return "Option " + o }
                onChanged: function (v) { calls.push(v) }
            }
        }
    }
    Component {
        id: inputRow
        ListItem {
            width: 400
            title: "Input row"
            property var calls: []
            delegate: InputItem {
                title: "Name"
                value: "a"
                onChanged: function (v) { calls.push(v) }
            }
        }
    }
    Component {
        id: pageRow
        ListItem {
            width: 400
            title: "Page row"
            property var results: []
            delegate: OpenPageItem {
                page: Component { Rectangle { objectName: "openedPage"; color: "white" } }
                onClosed: function (r) { results.push(r) }
            }
        }
    }

    TestCase {
        name: "ListItems"
        when: windowShown

        function initTestCase() {
            FrameClock.useManualTime()
        }
        function cleanup() {
            Routes.isMobileView = false
            for (let i = 0; i < 8 && root.currentRoute; ++i) {
                root.pop(undefined)
                tryVerify(function () { return Routes.openRoutes.length === 0 }, 1000)
            }
        }

        function test_switchRowTapFlipsOnce() {
            const row = createTemporaryObject(switchRow, window)
            mouseClick(row, 20, row.height / 2)  // on the title, away from the switch
            compare(row.calls, [true])
            // The value is the delegate's: the switch does not keep its own.
            compare(findChild(row, "listItemSwitch").checked, false)
            mouseClick(findChild(row, "listItemSwitch"))
            compare(row.calls, [true, true])
            compare(findChild(row, "listItemSwitch").checked, false)
        }

        function test_optionsOf50OpenAtTheCurrent() {
            const row = createTemporaryObject(optionsRow, window)
            mouseClick(row)
            const route = row.openedRoute
            tryCompare(route.popup, "opened", true, 1000)
            const dialog = route.content
            const box = findChild(dialog, "commonDialogContent")
            const last = dialog.rows.itemAt(49)
            verify(box.contentHeight > 2 * box.height)
            tryVerify(function () { return box.contentY > 0 }, 1000)
            compare(box.contentY, box.contentHeight - box.height)
            verify(last.y >= box.contentY && last.y + last.height <= box.contentY + box.height + 0.5)
            compare(findChild(last, "listItemRadio").checked, true)
            // Choosing a row closes with its option.
            mouseClick(dialog.rows.itemAt(48))
            tryCompare(route, "done", true, 1000)
            compare(row.calls, [48])
        }

        function test_dismissedDialogGivesNoValue_data() {
            return [{ tag: "OptionsItem", row: optionsRow, dialog: "optionsDialog" },
                    { tag: "InputItem", row: inputRow, dialog: "textEditDialog" }]
        }
        function test_dismissedDialogGivesNoValue(data) {
            const row = createTemporaryObject(data.row, window)
            mouseClick(row)
            const route = row.openedRoute
            tryCompare(route.popup, "opened", true, 1000)
            compare(route.content.objectName, data.dialog)
            mouseClick(window, 5, 5)  // the barrier
            tryCompare(route, "done", true, 1000)
            compare(row.calls.length, 1)
            compare(row.calls[0], undefined)
        }

        function test_pageRowPassesTheResult_data() {
            return [{ tag: "desktop: a page through openSidePage", mobile: false },
                    { tag: "mobile: grows out of the row", mobile: true }]
        }
        function test_pageRowPassesTheResult(data) {
            Routes.isMobileView = data.mobile
            const row = createTemporaryObject(pageRow, window, { y: 300 })
            mouseClick(row)
            const route = row.openedRoute
            compare(route.kind, RoutePlanner.planPage(data.mobile).kind)
            if (data.mobile) {
                const container = route.content
                compare(container.entry.running, true)
                FrameClock.advance(300)
                compare(container.entry.value, 1)
                compare(container.pageItem.objectName, "openedPage")
            }
            root.pop("done")
            tryCompare(route, "done", true, 1000)
            compare(row.results, ["done"])
        }
    }
}
