import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.Panel
import Tarvix.Widgets

// The panel toast over a navigator: it closes itself on time, a tap
// outside closes it first, a dialog pushed over it is left alone, and two
// toasts in a row each close on their own timer.
Item {
    id: root
    width: 480
    height: 640

    Navigator { id: nav; anchors.fill: parent }
    SignalSpy { id: expiry; signalName: "expired" }
    Component { id: dialogPage; Rectangle { implicitWidth: 100; implicitHeight: 80 } }

    TestCase {
        name: "PanelToast"
        when: windowShown

        function init() {
            Routes.navigatorKey = nav
            PanelToast.lifetime = 250
        }
        function cleanup() {
            while (nav.pop(undefined)) {}
            tryCompare(nav, "depth", 0)
            PanelToast.lifetime = 2800
        }

        function test_closes_itself_with_its_text_and_type() {
            const route = PanelToast.showErrorToast(root, "Network down")
            compare(nav.depth, 1)
            tryVerify(function () { return route.content !== null })
            compare(route.content.message, "Network down")
            compare(route.content.type, "error")
            compare(PanelToast.showSuccessToast(root, "Saved").content.type, "success")
            tryVerify(function () { return route.done }, 3000)
            tryCompare(nav, "depth", 0, 3000)
        }

        function test_tap_outside_closes_it_early() {
            PanelToast.lifetime = 100000
            const route = PanelToast.showSuccessToast(root, "Saved")
            tryVerify(function () { return route.popup.opened })
            mouseClick(root, root.width / 2, root.height - 10)
            tryVerify(function () { return route.done }, 2000)
            compare(nav.depth, 0)
        }

        function test_a_dialog_over_it_stays() {
            const toast = PanelToast.showSuccessToast(root, "Saved")
            const dialog = nav.push(Routes.makeRoute({ kind: "dialog", builder: dialogPage }))
            expiry.target = toast.popup
            expiry.wait(3000)
            compare(nav.depth, 2)
            verify(!toast.done)
            verify(!dialog.done)
        }

        function test_two_toasts_each_close() {
            const first = PanelToast.showErrorToast(root, "one")
            const second = PanelToast.showErrorToast(root, "two")
            compare(nav.depth, 2)
            tryVerify(function () { return first.done && second.done }, 3000)
        }
    }
}
