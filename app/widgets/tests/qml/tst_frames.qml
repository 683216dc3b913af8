import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvix.Testing
import Tarvix.Widgets

// The common page frame on a navigator: no back button on the first page
// (title still centred), one on a pushed page that pops it, a loading veil
// that takes the taps; the floating label outside any scope stays
// extended; a sheet's content framed by where it is shown.
Item {
    id: window
    width: 720
    height: 720

    Navigator {
        id: root
        anchors.fill: parent
        initialItem: CommonScaffold { id: first; title: "First" }
        Component.onCompleted: Routes.navigatorKey = root
    }

    Component {
        id: pushedPage
        CommonScaffold {
            title: "Pushed"
            property int backs: 0
        }
    }
    Component {
        id: sheetContent
        SheetScaffold {
            title: "Sheet title"
            body: Rectangle { implicitHeight: 100; color: "grey" }
        }
    }
    Component {
        id: looseButton
        FloatingLabelButton { label: "Add" }
    }

    TestCase {
        name: "Frames"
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

        function test_backButtonOnlyWhereThereIsBack() {
            verify(!findChild(first, "backButton").visible)
            const title = findChild(first, "scaffoldTitle")
            const mid = title.mapToItem(window, title.width / 2, 0).x
            compare(Math.round(mid), 360)
            const route = Routes.openPage(pushedPage, window)
            AnimationClock.advance(300)
            const back = findChild(route.content, "backButton")
            verify(back.visible)
            // The veil takes the tap.
            route.content.isLoading = true
            mouseClick(back)
            AnimationClock.advance(300)
            verify(!route.done)
            route.content.isLoading = false
            mouseClick(back)
            AnimationClock.advance(300)
            verify(route.done)
        }

        function test_labelOutsideAScopeStaysExtended() {
            const button = createTemporaryObject(looseButton, window)
            verify(button.isExtended)
        }

        function test_sheetFramedByWhereItShows_data() {
            return [
                { tag: "bottom sheet", mobile: true, handle: true },
                { tag: "side sheet", mobile: false, handle: false },
            ]
        }
        function test_sheetFramedByWhereItShows(data) {
            Routes.isMobileView = data.mobile
            const route = Routes.openSheet(window, sheetContent, {})
            AnimationClock.advance(300)
            const sheet = route.content
            compare(findChild(sheet, "dragHandle").visible, data.handle)
            compare(findChild(sheet, "commonScaffold").visible, !data.handle)
            const title = data.handle ? findChild(sheet, "sheetTitle") : findChild(sheet, "scaffoldTitle")
            compare(title.text, "Sheet title")
        }
    }
}
