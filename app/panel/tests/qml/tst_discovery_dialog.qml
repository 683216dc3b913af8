import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.Panel

// The failure dialog and its retry button: the busy look, the missing
// handler, the texts, the 800 ms floor, success closing, failure staying.
Item {
    id: root
    width: 480
    height: 640

    Component { id: buttonType; DiscoveryRetryButton { label: "Try Again" } }
    Component { id: dialogType; DiscoveryFailedDialog { parent: root } }
    Component { id: retryType; DiscoveryRetry {} }
    SignalSpy { id: closedSpy; signalName: "closedForGood" }

    TestCase {
        name: "DiscoveryDialog"
        when: windowShown

        function find(item, name) {
            if (!item)
                return null
            if (item.objectName === name)
                return item
            const kids = item.children || []
            for (let i = 0; i < kids.length; ++i) {
                const got = find(kids[i], name)
                if (got)
                    return got
            }
            if (item.contentItem && item.contentItem !== item)
                return find(item.contentItem, name)
            return null
        }

        function test_button_busy_and_handler() {
            let taps = 0
            const b = createTemporaryObject(buttonType, root, { handler: function () { ++taps } })
            verify(b.enabled)
            mouseClick(b)
            compare(taps, 1)
            compare(find(b, "retryLabel").text, "Try Again")
            // Busy: flat 40 % fill, turning, disabled.
            b.busy = true
            verify(!b.enabled)
            verify(b.turning)
            compare(find(b, "retryBackground").gradient, null)
            mouseClick(b)
            compare(taps, 1)
            b.busy = false
            verify(!b.turning)
            tryCompare(find(b, "retryIcon"), "rotation", 0)
            // No handler: inert.
            b.handler = null
            verify(!b.enabled)
        }

        function test_retry_success_closes_after_the_floor() {
            const retry = createTemporaryObject(retryType, root)
            const d = createTemporaryObject(dialogType, root, { retry: retry })
            const closed = closedSpy
            closed.clear()
            closed.target = d
            d.open()
            tryCompare(d, "opened", true)
            compare(find(d, "discoveryTitle").text, "Host discovery failed")
            compare(find(d, "discoveryCancelButton").text, "Cancel")
            // The barrier: black at 55 % over the page.
            tryVerify(function () { return Qt.colorEqual(grabImage(Overlay.overlay).pixel(5, 5), "#737373") }, 2000)
            retry.holdNext()
            d.tryAgain()
            verify(d.busy)
            verify(retry.running)
            // A second press while busy starts nothing.
            d.tryAgain()
            retry.release(true)
            // The answer came at once; the dialog still waits out 800 ms.
            verify(d.visible)
            wait(400)
            verify(d.visible)
            tryCompare(d, "visible", false, 2000)
            compare(closed.count, 1)
            compare(closed.signalArguments[0][0], true)
        }

        function test_retry_failure_stays_and_cancel_closes() {
            const retry = createTemporaryObject(retryType, root)
            const d = createTemporaryObject(dialogType, root, { retry: retry })
            d.open()
            tryCompare(d, "opened", true)
            // No action given: the retry answers false.
            d.tryAgain()
            verify(d.busy)
            tryCompare(d, "busy", false, 2000)
            verify(d.visible)
            verify(find(d, "discoveryRetryButton").enabled)
            // A tap outside does not close it; Cancel does, with false.
            mouseClick(root, 5, 5)
            verify(d.visible)
            mouseClick(find(d, "discoveryCancelButton"))
            tryCompare(d, "visible", false, 2000)
            compare(d.result, false)
        }
    }
}
