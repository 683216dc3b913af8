import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvix.Testing
import Tarvix.Widgets

// The dialog frame's box and the message dialog on a root navigator: the
// buttons it shows, what each returns, and the barrier's none.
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
        id: plainDialog
        CommonDialog {
            title: "Title"
            Rectangle { width: 280; height: 900; color: "grey" }
        }
    }

    TestCase {
        name: "Dialogs"
        when: windowShown

        function init() { AnimationClock.install() }

        function cleanup() {
            for (let i = 0; i < 8 && root.currentRoute; ++i) {
                root.pop(undefined)
                AnimationClock.advance(100)
            }
            AnimationClock.uninstall()
            compare(Routes.openRoutes.length, 0)
        }

        function dialogOf(route) { return route.content }

        function buttons(dialog) {
            const row = findChild(dialog, "commonDialogActions")
            const shown = []
            for (let i = 0; i < row.children.length; ++i)
                if (row.children[i].visible)
                    shown.push(row.children[i].text)
            return shown
        }

        function test_contentBoxFollowsTheWindow_data() {
            return [
                { tag: "narrow", w: 320, h: 640, width: 280, height: 500 },
                { tag: "desktop", w: 1000, h: 800, width: 300, height: 500 },
                { tag: "short", w: 1000, h: 360, width: 300, height: 320 },
            ]
        }
        function test_contentBoxFollowsTheWindow(data) {
            const dialog = createTemporaryObject(plainDialog, window, { screenWidth: data.w, screenHeight: data.h })
            const box = findChild(dialog, "commonDialogContent")
            compare(box.width, data.width)
            compare(box.height, data.height)
        }

        function test_messageDialogButtons_data() {
            return [
                { tag: "cancelable", cancelable: true, shown: ["Cancel", "Confirm"], press: "cancelButton", result: false },
                { tag: "confirm only", cancelable: false, shown: ["Confirm"], press: "confirmButton", result: true },
            ]
        }
        function test_messageDialogButtons(data) {
            const route = Routes.showMessageDialog("Something failed", "", data.cancelable)
            let answer = "pending"
            route.then(function (r) { answer = r })
            const dialog = dialogOf(route)
            compare(findChild(dialog, "commonDialogTitle").text, "tip")
            compare(buttons(dialog), data.shown)
            AnimationClock.advance(150)
            verify(route.popup.opened)
            mouseClick(findChild(dialog, data.press))
            AnimationClock.advance(74)
            compare(route.done, false)
            AnimationClock.advance(1)
            compare(route.done, true)
            compare(answer, data.result)
        }

        function test_barrierTapReturnsNone() {
            const route = Routes.showMessageDialog("Outside", "Title", false)
            AnimationClock.advance(150)
            mouseClick(window, 10, 10)
            AnimationClock.advance(75)
            verify(route.done)
            compare(route.result, undefined)
            compare(root.depth, 0)
        }

        function test_failuresDialogListsInOrder() {
            const route = Routes.showFailuresDialog([{ name: "a", message: "404" }, ["b", "timeout"]])
            const list = findChild(route.content, "failuresList")
            compare(list.count, 2)
            compare(buttons(route.content), ["Confirm"])
        }
    }
}
