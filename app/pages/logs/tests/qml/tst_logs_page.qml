import QtQuick
import QtTest
import Tarvix.Testing
import Tarvix.Pages.Logs

// The page over a real container: "No Logs yet", entries arriving through
// the throttle, the level keyword and the query, the floating button and a
// hand scroll, the export action.
Item {
    id: root
    width: 480
    height: 640

    Component { id: pageComponent; LogsPage { width: 480; height: 640 } }

    TestCase {
    id: tc
    name: "LogsPage"
    when: windowShown

    function findNamed(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) {
            const found = findNamed(kids[i], name)
            if (found) return found
        }
        if (item.contentItem && item.contentItem !== item) return findNamed(item.contentItem, name)
        return null
    }

    function init() { LogsProbe.clear() }

    function test_empty_shows_no_logs_yet() {
        const page = createTemporaryObject(pageComponent, root)
        const empty = findNamed(page, "logsEmpty")
        verify(empty.visible)
        compare(empty.labelItem.text, "No Logs yet")
        verify(!page.list.visible)
    }

    function test_entries_arrive_and_level_chip_filters() {
        const page = createTemporaryObject(pageComponent, root)
        LogsProbe.append("info", "first", "t1")
        LogsProbe.append("error", "broken pipe", "t2")
        LogsProbe.append("info", "third", "t3")
        tryCompare(page.controller, "count", 3, 3000)
        verify(page.list.visible)
        verify(!findNamed(page, "logsEmpty").visible)
        // The level chip of the error row adds the keyword.
        page.scaffold.addKeyword("error")
        tryCompare(page.controller, "count", 1)
        compare(page.controller.keywords, ["error"])
        page.controller.setKeywords([])
        page.controller.setQuery("THIRD")
        compare(page.controller.count, 1)
    }

    function test_floating_button_and_hand_scroll() {
        const page = createTemporaryObject(pageComponent, root)
        const button = findNamed(page, "autoScrollButton")
        verify(page.controller.autoScrollToEnd)
        mouseClick(button)
        verify(!page.controller.autoScrollToEnd)
        mouseClick(button)
        verify(page.controller.autoScrollToEnd)
        for (let i = 0; i < 40; ++i)
            LogsProbe.append("debug", "line " + i, "d" + i)
        tryCompare(page.controller, "count", 40, 3000)
        page.list.flick(0, 2000)
        tryCompare(page.controller, "autoScrollToEnd", false)
    }

    function test_export_runs_the_action() {
        const page = createTemporaryObject(pageComponent, root)
        const before = LogsProbe.exports
        mouseClick(findNamed(page, "exportLogs"))
        compare(LogsProbe.exports, before + 1)
    }
}
}
