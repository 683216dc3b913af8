import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvix.Testing
import Tarvix.Widgets
import Tarvix.Pages.Dashboard

// The dashboard page offscreen, on the Windows rules: the default board's
// cards, the core status control's question (none while connecting), edit
// mode (add appends and stores, back saves and leaves), the mode card's
// choice, the speed card's text, the start button's debounce.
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
        id: pageOf
        DashboardPage { width: 720; height: 720 }
    }

    TestCase {
        name: "DashboardPage"
        when: windowShown

        function init() {
            Dashboard.reset()
            Routes.isMobileView = false
        }
        function cleanup() {
            for (let i = 0; i < 8 && root.currentRoute; ++i) {
                root.pop(undefined)
                wait(0)
            }
        }

        function make() {
            const page = createTemporaryObject(pageOf, window)
            verify(page)
            const grid = findChild(page, "dashboardGrid")
            tryVerify(function () { return !grid.layoutPending })
            return page
        }
        function cardsOf(page) {
            const grid = findChild(page, "dashboardGrid")
            const out = []
            for (let i = 0; i < grid.children.length; ++i)
                if (grid.children[i].objectName.startsWith("card_")) out.push(grid.children[i].objectName.slice(5))
            return out
        }

        function test_defaultBoard() {
            const page = make()
            compare(cardsOf(page), ["networkSpeed", "systemProxyButton", "tunButton", "outboundMode",
                                    "networkDetection", "trafficUsage", "intranetIp"])
            const speed = findChild(page, "card_networkSpeed")
            const tun = findChild(page, "card_tunButton")
            const proxy = findChild(page, "card_systemProxyButton")
            compare(speed.width, findChild(page, "dashboardGrid").width)
            compare(proxy.y, tun.y)
            verify(tun.x > proxy.x)
            compare(speed.height, 2 * (160 + 14) - 14)
            compare(page.board.columns, 8)
        }

        function test_unavailableKindsNeitherShownNorOffered() {
            Dashboard.setStored(["vpnButton", "memoryInfo"])
            const page = make()
            compare(cardsOf(page), ["memoryInfo"])
            verify(page.board.addable.indexOf("vpnButton") < 0)
        }

        function test_restartQuestionByStatus() {
            const page = make()
            Dashboard.setCoreStatus("connecting")
            const button = findChild(page, "coreStatus_connecting")
            verify(button)
            mouseClick(button)
            compare(Routes.openRoutes.length, 0)  // no dialog while connecting
            Dashboard.setCoreStatus("disconnected")
            mouseClick(findChild(page, "coreStatus_disconnected"))
            tryVerify(function () { return Routes.openRoutes.length === 1 })
            const route = Routes.openRoutes[0]
            const dialog = route.content
            compare(dialog.message, "Are you sure you want to restart the core?")
            tryVerify(function () { return route.popup.opened })
            findChild(dialog, "confirmButton").clicked()
            tryVerify(function () { return Routes.openRoutes.length === 0 })
            compare(Dashboard.restartCount(), 1)
        }

        function test_editAddAndBack() {
            const page = make()
            const before = Dashboard.stored()
            mouseClick(findChild(page, "edit-icon"))
            verify(page.board.editing)
            let grid = null
            tryVerify(function () {
                grid = findChild(page, "dashboardEditGrid")
                return grid && grid.committedItems.length === 7
            })
            compare(Dashboard.stored(), before)  // the shown order, unchanged
            verify(findChild(page, "add-icon").visible)
            page.addWidget("memoryInfo")
            tryCompare(grid.committedItems, "length", 8)
            compare(Dashboard.stored()[7], "memoryInfo")  // appended at the end
            verify(page.board.addable.indexOf("memoryInfo") < 0)
            // Back in edit mode: saved, edit mode left, the page stays.
            page.innerNavigator.pop()
            tryCompare(page.board, "editing", false)
            compare(Dashboard.stored().length, 8)
            compare(page.innerNavigator, null)
        }

        function test_addButtonHiddenWhenEverythingIsShown() {
            Dashboard.setStored(["networkSpeed", "outboundModeV2", "outboundMode", "trafficUsage", "networkDetection",
                                 "tunButton", "systemProxyButton", "intranetIp", "memoryInfo"])
            const page = make()
            mouseClick(findChild(page, "edit-icon"))
            verify(!findChild(page, "add-icon").visible)
            verify(findChild(page, "save-icon"))
        }

        function test_modeCardChoosesTheMode() {
            const page = make()
            const global = findChild(page, "mode_global")
            verify(global)
            mouseClick(global)
            compare(Dashboard.mode(), "global")
            verify(global.checked)
        }

        function test_speedCardShowsTheNewestSample() {
            const page = make()
            Dashboard.pushTraffic(1536, 20480)
            const speed = findChild(page, "card_networkSpeed")
            compare(findChild(speed, "cardTrailing").text, "\u2191 1.5KB/s   \u2193 20KB/s")
            compare(findChild(speed, "speedChart").points.length, 3)
        }

        function test_startButtonDebounces() {
            const page = make()
            const button = findChild(page, "startButton")
            verify(!button.visible)  // no profile
            Dashboard.addProfile()
            verify(button.visible)
            button.clicked()
            button.clicked()
            Dashboard.advance(299)
            compare(Dashboard.updateCalls(), [])
            Dashboard.advance(1)
            compare(Dashboard.updateCalls(), ["stop"])  // the state before the two presses
        }
    }
}
