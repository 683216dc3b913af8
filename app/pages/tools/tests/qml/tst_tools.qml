import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvix.Testing
import Tarvix.Widgets
import Tarvix.Pages.Tools

// The tools page offscreen: without overflow items it starts with the
// "Settings" title and its seven entries; developer mode adds "Other"
// with "Developer mode" at the end and takes it away again.
Item {
    id: window
    width: 720
    height: 900

    Navigator {
        id: root
        anchors.fill: parent
        initialItem: Item {}
        Component.onCompleted: Routes.navigatorKey = root
    }

    Component {
        id: pageOf
        ToolsPage { width: 720; height: 900 }
    }

    TestCase {
        name: "ToolsPage"
        when: windowShown

        function cleanup() {
            Tools.setDeveloperMode(false)
            for (let i = 0; i < 4 && root.currentRoute; ++i) root.pop(undefined)
        }

        function rowAt(page, i) {
            const list = findChild(page, "toolsList")
            list.positionViewAtIndex(i, ListView.Contain)
            const row = list.itemAtIndex(i)
            return row ? row.item : null
        }
        // The titles after the overflow cards (pages the rail does not
        // show: the wide view has some, each with its title).
        function titles(page) {
            const list = findChild(page, "toolsList")
            const out = []
            for (let i = 0; i < list.count; ++i) {
                const item = rowAt(page, i)
                verify(item && item.title.length > 0)
                if (!item.objectName.startsWith("overflow")) out.push(item.title)
            }
            return out
        }
        function rowOf(page, name) {
            const list = findChild(page, "toolsList")
            for (let i = 0; i < list.count; ++i) {
                const item = rowAt(page, i)
                if (item && item.objectName === name) return item
            }
            return null
        }

        function test_settingsFirstThenOtherForDevelopers() {
            const page = createTemporaryObject(pageOf, window)
            compare(titles(page), ["Settings", "Theme", "Backup and Restore", "Hotkey Management",
                                   "Loopback unlock tool", "Basic configuration", "Advanced configuration",
                                   "Application"])
            Tools.setDeveloperMode(true)
            const all = titles(page)
            compare(all.slice(-2), ["Other", "Developer mode"])
            Tools.setDeveloperMode(false)
            compare(titles(page).length, 8)
        }

        function test_entryOpensItsPage() {
            const page = createTemporaryObject(pageOf, window)
            const theme = rowOf(page, "entry_theme")
            compare(theme.subtitle, "Set dark mode,adjust the color")
            theme.tap()
            tryVerify(function () { return Routes.openRoutes.length === 1 })
            // The loopback tool opens nothing here.
            rowOf(page, "entry_loopback").tap()
            compare(Routes.openRoutes.length, 1)
        }
    }
}
