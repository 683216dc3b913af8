import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvix.Testing
import Tarvix.Widgets

// The page frame as a page uses it: the search button, the field's text
// reaching onSearch, close twice, back in search mode, keywords without
// duplicates and the sink; a page without search; the list that follows
// its end only when the items change.
Item {
    id: window
    width: 720
    height: 720

    Component {
        id: searchingPage
        PageScaffold {
            width: 720
            height: 600
            title: "Logs"
            property var calls: []
            property var sunk: null
            searchState: ({ onSearch: function (t) { calls.push(t) } })
            keywordsSink: function (k) { sunk = k }
            Rectangle { color: "grey" }
        }
    }
    Component {
        id: plainPage
        PageScaffold { width: 720; height: 600; title: "Plain" }
    }
    Component {
        id: followingList
        AutoScrollToEnd {
            id: follow
            width: 300
            height: 200
            controller: list
            property int userScrolls: 0
            onUserScroll: ++userScrolls
            ListView {
                id: list
                anchors.fill: parent
                model: follow.items.length
                delegate: Rectangle { width: 300; height: 40 }
            }
        }
    }

    TestCase {
        name: "Scaffold"
        when: windowShown

        function init() { AnimationClock.install() }
        function cleanup() { AnimationClock.uninstall() }

        function visibleChild(item, name) {
            const found = findChild(item, name)
            return found && found.visible ? found : null
        }

        function test_searchButtonsAndBack() {
            const page = createTemporaryObject(searchingPage, window)
            verify(visibleChild(page, "searchButton"))
            verify(page.handleBack())
            mouseClick(visibleChild(page, "searchButton"))
            verify(page.searching)
            const field = visibleChild(page, "searchField")
            verify(field)
            tryVerify(function () { return field.activeFocus }, 1000)
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_B)
            compare(page.calls, ["a", "ab"])
            // Close: first the text, then search mode.
            mouseClick(visibleChild(page, "searchCloseButton"))
            verify(page.searching)
            compare(field.text, "")
            mouseClick(visibleChild(page, "searchCloseButton"))
            verify(!page.searching)
            compare(page.calls, ["a", "ab", ""])
            // Back while searching only leaves search mode.
            mouseClick(visibleChild(page, "searchButton"))
            keyClick(Qt.Key_C)
            verify(!page.handleBack())
            verify(!page.searching)
            verify(page.handleBack())
            compare(page.calls, ["a", "ab", "", "c", ""])
        }

        function test_keywords() {
            const page = createTemporaryObject(searchingPage, window)
            verify(!visibleChild(page, "keywordRow"))
            verify(page.addKeyword("dns"))
            verify(!page.addKeyword("dns"))
            AnimationClock.advance(16)
            compare(page.keywords, ["dns"])
            compare(page.sunk, ["dns"])
            const row = visibleChild(page, "keywordRow")
            verify(row)
            mouseClick(findChild(row, "keywordChip"))
            AnimationClock.advance(16)
            compare(page.keywords, [])
            compare(page.sunk, [])
            verify(!visibleChild(page, "keywordRow"))
        }

        function test_pageWithoutSearch() {
            const page = createTemporaryObject(plainPage, window)
            verify(!visibleChild(page, "searchButton"))
            page.model.pressSearch()
            verify(!page.searching)
            verify(page.handleBack())
        }

        function test_titleWritesInThePagesTextColour() {
            const page = createTemporaryObject(plainPage, window)
            const bar = findChild(page, "builtAppBar")
            verify(bar)
            compare(String(bar.Material.foreground), String(WidgetPalette.onSurface))
        }

        function test_autoScrollOnlyOnChange() {
            const box = createTemporaryObject(followingList, window, { items: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] })
            const list = findChild(box, "")
            const view = box.controller
            compare(view.contentY, 0)
            box.autoScroll = true
            verify(box.isAutoScrolling)
            AnimationClock.advance(100)
            verify(view.contentY > 0 && view.contentY < 200)
            AnimationClock.advance(116)
            compare(view.contentY, 200)
            verify(!box.isAutoScrolling)
            // Moved back by the page, not by the user: not reported.
            view.contentY = 0
            box.items = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]
            AnimationClock.advance(300)
            compare(view.contentY, 0)
            box.items = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]
            AnimationClock.advance(300)
            compare(view.contentY, 240)
            compare(box.userScrolls, 0)
            // A drag by the user is.
            mouseDrag(view, 150, 150, 0, 80)
            compare(box.userScrolls, 1)
        }
    }
}
