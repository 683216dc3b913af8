import QtQuick
import QtTest
import Tarvix.Testing
import Tarvix.Widgets
import Tarvix.Pages.Developer

// The developer page: five tools on a pre-release, the switch, "Logs test"
// twice leaving 1000 entries, Prune cache at once, the crash test only
// after its question.
Item {
    id: root
    width: 480
    height: 720

    Component { id: pageComponent; DeveloperPage { width: 480; height: 720 } }

    TestCase {
        name: "DeveloperPage"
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

        function test_tools() {
            const page = createTemporaryObject(pageComponent, root)
            waitForRendering(page)
            compare(page.toolList.count, 5)
            for (const key of ["messageTest", "logsTest", "crashTest", "clearData", "pruneCache"])
                verify(findNamed(page, "tool_" + key) !== null, key)
            compare(page.model.developerMode, false)
            mouseClick(findNamed(page, "developerModeRow"))
            compare(page.model.developerMode, true)

            mouseClick(findNamed(page, "tool_logsTest"))
            mouseClick(findNamed(page, "tool_logsTest"))
            compare(DeveloperProbe.logCount(), 1000)
            mouseClick(findNamed(page, "tool_pruneCache"))
            tryCompare(DeveloperProbe, "prunes", 1)
            // The crash waits for its question.
            mouseClick(findNamed(page, "tool_crashTest"))
            compare(DeveloperProbe.crashes, 0)
            verify(page.model.run("crashTest"))
            compare(DeveloperProbe.crashes, 1)
        }
    }
}
