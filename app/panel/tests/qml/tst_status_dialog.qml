import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.L10n
import Tarvix.Panel
import Tarvix.Widgets

// The plan status dialog over a navigator: each status's title and text,
// the refresh (spinner, the new status shown, an active plan closes it, a
// failure only stops the spinner), "Visit Store" closing first, "Close"
// and a tap outside.
Item {
    id: root
    width: 480
    height: 720

    Navigator { id: nav; anchors.fill: parent }

    // The host's refresher: start() is answered by the test.
    QtObject {
        id: refresher
        property int starts: 0
        signal finished(string status)
        signal failed()
        function start() { starts++ }
    }

    TestCase {
        name: "SubscriptionStatusDialog"
        when: windowShown

        function init() {
            Routes.navigatorKey = nav
            refresher.starts = 0
        }
        function cleanup() {
            while (nav.pop(undefined)) {}
            tryCompare(nav, "depth", 0)
        }
        function open(status, store) {
            const route = StatusDialogs.showOverlayDialog(root, store, status, refresher)
            tryVerify(function () { return route.content !== null && route.popup.opened })
            return route
        }
        function child(route, name) { return findChild(route.content, name) }

        function test_each_status_data() {
            return [
                { tag: "active", title: "Plan Active", text: "", store: false },
                { tag: "noPlan", title: "No Active Plan", text: "You have no active subscription plan", store: true },
                { tag: "expired", title: "Plan Expired", text: "Your plan has expired", store: true },
                { tag: "noTraffic", title: "Traffic Exhausted", text: "All traffic has been used", store: true },
            ]
        }
        function test_each_status(data) {
            const route = open(data.tag)
            compare(child(route, "statusTitle").text, data.title)
            const text = child(route, "statusText")
            compare(text.visible, data.text !== "")
            verify(data.text === "" ? text.text.length === 0 : text.text.startsWith(data.text), text.text)
            compare(child(route, "statusStoreButton").visible, data.store)
            compare(route.popup.barrierColor, Qt.rgba(0, 0, 0, 0.5))
        }

        function test_refresh_shows_the_new_status_then_closes_when_active() {
            const route = open("expired")
            const button = child(route, "statusRefreshButton")
            mouseClick(button)
            compare(refresher.starts, 1)
            verify(route.content.busy)
            compare(findChild(button, "refreshLabel").text, L10n.message("subSyncing"))
            mouseClick(button)  // inert while it runs
            compare(refresher.starts, 1)
            refresher.finished("noTraffic")
            tryVerify(function () { return !route.content.busy }, 3000)
            compare(child(route, "statusTitle").text, "Traffic Exhausted")
            verify(!route.done)
            // A failure only stops the spinner.
            mouseClick(button)
            refresher.failed()
            tryVerify(function () { return !route.content.busy }, 3000)
            compare(route.content.status, "noTraffic")
            mouseClick(button)
            refresher.finished("active")
            tryVerify(function () { return route.done }, 3000)
            compare(refresher.starts, 3)
        }

        function test_visit_store_closes_then_runs_the_store() {
            let storeRan = 0
            let closedFirst = false
            let route = null
            route = open("noPlan", function () { storeRan++; closedFirst = route.done })
            mouseClick(child(route, "statusStoreButton"))
            tryVerify(function () { return storeRan === 1 }, 3000)
            verify(closedFirst)
        }

        function test_close_and_tap_outside() {
            let route = open("expired")
            mouseClick(child(route, "statusCloseButton"))
            tryVerify(function () { return route.done }, 3000)
            compare(route.result, undefined)
            route = open("expired")
            mouseClick(root, 5, 5)
            tryVerify(function () { return route.done }, 3000)
            tryCompare(nav, "depth", 0)
        }
    }
}
