import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvix.Testing
import Tarvix.Widgets

// The root navigator's routes on virtual time: a late close and a covered
// popIfCurrent do nothing, side sheets are at most 360 wide on the desktop
// and slide in 300 ms / out 200 ms through the barrier, mobile view gets a
// bottom sheet and full pages, forcePage opens a page on the desktop.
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
        id: pageContent
        Rectangle {
            objectName: "pageContent"
            property string sheetType
            color: "steelblue"
            implicitWidth: 200
            implicitHeight: 120
        }
    }

    TestCase {
        id: test
        name: "Routes"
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
            compare(Routes.openRoutes.length, 0)
        }

        function settle() { AnimationClock.advance(400) }

        function test_lateCloseDoesNothing() {
            let close = null
            const first = Routes.pushRoute(function (c) {
                close = c
                return Routes.buildPageRoute(pageContent)
            }, root)
            settle()
            const second = Routes.openPage(pageContent, window)
            settle()
            close()
            compare(first.done, false)
            compare(second.done, false)
            compare(root.currentRoute, second)
            Routes.popIfCurrent(second.content, false, "back")
            settle()
            compare(second.result, "back")
            // Now the first page is on top: its close pops it, without result.
            close()
            settle()
            compare(first.done, true)
            compare(first.result, undefined)
        }

        function test_popIfCurrentUnderADialog() {
            const page = Routes.openPage(pageContent, window)
            settle()
            const dialog = Routes.showMessageDialog("over the page")
            settle()
            compare(Routes.popIfCurrent(page.content, false, "no"), false)
            compare(page.done, false)
            compare(dialog.done, false)
            verify(Routes.popIfCurrent(dialog.content, true, true))
            settle()
            compare(dialog.result, true)
            verify(Routes.popIfCurrent(page.content, false, "yes"))
            settle()
            compare(page.result, "yes")
        }

        function test_whereRoutesOpen_data() {
            return [
                { tag: "side page, desktop", mobile: false, open: "side", options: {}, kind: "sideSheet", type: "sideSheet", width: 360 },
                { tag: "side page, width 500", mobile: false, open: "side", options: { width: 500 }, kind: "sideSheet", type: "sideSheet", width: 500 },
                { tag: "side page, forcePage", mobile: false, open: "side", options: { forcePage: true }, kind: "modalPage", type: "page", width: 720 },
                { tag: "side page, mobile", mobile: true, open: "side", options: {}, kind: "page", type: "page", width: 720 },
                { tag: "sheet, desktop", mobile: false, open: "sheet", options: {}, kind: "sideSheet", type: "sideSheet", width: 360 },
                { tag: "sheet, mobile", mobile: true, open: "sheet", options: {}, kind: "bottomSheet", type: "bottomSheet", width: 720 },
            ]
        }
        function test_whereRoutesOpen(data) {
            Routes.isMobileView = data.mobile
            const route = data.open === "side" ? Routes.openSidePage(window, pageContent, data.options)
                                               : Routes.openSheet(window, pageContent, data.options)
            settle()
            compare(route.kind, data.kind)
            compare(route.content.sheetType, data.type)
            compare(route.content.width, data.width)
            if (data.kind === "bottomSheet") {
                compare(route.popup.y + route.popup.height, window.height)
                compare(route.popup.height, 120)
            }
        }

        function test_sideSheetSlidesInAndOutByTheBarrier() {
            const route = Routes.openSidePage(window, pageContent, {})
            const popup = route.popup
            AnimationClock.advance(150)
            verify(popup.sheet.x > window.width - 360 && popup.sheet.x < window.width)
            AnimationClock.advance(149)
            compare(popup.opened, false)
            AnimationClock.advance(1)
            compare(popup.opened, true)
            compare(popup.sheet.x, window.width - 360)
            // A tap on the dimmed page, left of the sheet.
            mouseClick(window, 100, 300)
            compare(route.done, false)
            AnimationClock.advance(199)
            compare(route.done, false)
            AnimationClock.advance(1)
            compare(route.done, true)
            compare(route.result, undefined)
        }
    }
}
