import QtQuick
import QtTest
import Tarvix.Testing
import Tarvix.Widgets

// A user action through Routes.safeRun: its value on success; on a throw
// or a failed thenable one toast (the URL's token redacted) or the message
// dialog under the title, undefined as result, onEnd either way.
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

    SignalSpy { id: toasts; target: SafeRun; signalName: "toasted" }

    TestCase {
        name: "SafeRun"
        when: windowShown

        property var events: []
        function hooks(extra) {
            const o = { onStart: function () { events.push("start") }, onEnd: function () { events.push("end") } }
            for (const k in extra) o[k] = extra[k]
            return o
        }
        function init() {
            events = []
            toasts.clear()
            AnimationClock.install()
        }
        function cleanup() {
            for (let i = 0; i < 4 && root.currentRoute; ++i) {
                root.pop(undefined)
                AnimationClock.advance(100)
            }
            AnimationClock.uninstall()
        }

        function test_successPassesTheValue() {
            compare(Routes.safeRun(function () { return 7 }, hooks({ title: "Sync" })), 7)
            compare(events, ["start", "end"])
            compare(toasts.count, 0)
        }

        function test_silentFailure_data() {
            return [
                { tag: "plain", error: "boom", toast: "boom" },
                { tag: "with a URL", error: "fetch https://h.test/s?token=abc failed",
                  toast: "fetch https://h.test/s?<redacted> failed" },
            ]
        }
        function test_silentFailure(data) {
            const result = Routes.safeRun(function () { throw new Error(data.error) }, hooks({ title: "Sync" }))
            compare(result, undefined)
            compare(toasts.count, 1)
            compare(toasts.signalArguments[0][0], data.toast)
            compare(events, ["start", "end"])
            compare(root.depth, 0)
        }

        function test_dialogFailure() {
            const result = Routes.safeRun(function () { throw new Error("boom") }, hooks({ title: "Sync", silent: false }))
            compare(result, undefined)
            compare(toasts.count, 0)
            const dialog = root.currentRoute.content
            compare(dialog.title, "Sync")
            compare(dialog.message, "boom")
            compare(events, ["start", "end"])
        }

        function test_failedThenable() {
            let reject = null
            const thenable = { then: function (ok, failed) { reject = failed; return "pending" } }
            Routes.safeRun(function () { return thenable }, hooks({}))
            compare(events, ["start"])
            compare(reject("late"), undefined)
            compare(toasts.count, 1)
            compare(toasts.signalArguments[0][0], "late")
            compare(events, ["start", "end"])
        }
    }
}
