import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.Panel
import Tarvix.Widgets

// The "More" page, the About page, the run-log page and the restore
// options dialog over the cases' stand-in panel (moreFake): their texts,
// the quiet check's dialog once, the website without configuration, one
// check for two quick presses, the run log's rows and filter.
Item {
    id: root
    width: 480
    height: 900

    Navigator { id: nav; anchors.fill: parent }
    Component { id: moreType; PanelMorePage { anchors.fill: parent } }
    Component { id: aboutType; AboutPage { anchors.fill: parent } }
    Component { id: runLogType; RunLogPage { anchors.fill: parent } }

    TestCase {
        name: "MorePages"
        when: windowShown

        property var toasts: []
        property var offers: []

        function init() {
            Routes.navigatorKey = nav
            moreFake.reset()
            toasts = []
            offers = []
        }
        function cleanup() {
            while (nav.pop(undefined)) {}
            tryCompare(nav, "depth", 0)
        }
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
        function hooks() {
            return {
                toastHandler: function (m, t) { toasts.push([m, t]) },
                updateHandler: function (m, l) { offers.push([m, l]) }
            }
        }

        function test_more_page_entries_and_quiet_check_once() {
            moreFake.update = { status: 1, msg: "2.0 is out", link: "https://get.example/2" }
            const page = createTemporaryObject(moreType, root, hooks())
            compare(find(page, "moreTitle").text, "More")
            compare(find(page, "contactSupport").text.indexOf("Contact Support") >= 0, true)
            compare(find(page, "supportTickets").text.indexOf("Support Tickets") >= 0, true)
            const rows = [["officialWebsite", "Official Website"], ["preferences", "Preferences"],
                          ["basicSettings", "Basic Settings"], ["advancedConfig", "Advanced configuration"],
                          ["aboutUs", "About Us"]]
            for (let i = 0; i < rows.length; ++i)
                compare(find(find(page, rows[i][0]), "menuTitle").text, rows[i][1])
            compare(find(find(page, "preferences"), "menuSubtitle").text, "Language | Theme")
            tryCompare(find(find(page, "aboutUs"), "menuSubtitle"), "text", "v9.9.9")
            // After the first frame: one dialog with the answer's texts.
            tryCompare(offers, "length", 1)
            compare(offers[0], ["2.0 is out", "https://get.example/2"])
            wait(50)
            compare(offers.length, 1)
            compare(moreFake.updateCalls, 1)
            compare(toasts.length, 0)
        }

        function test_more_page_no_update_and_no_website() {
            moreFake.update = { status: 0 }
            const page = createTemporaryObject(moreType, root, hooks())
            tryCompare(moreFake, "updateCalls", 1)
            wait(50)
            compare(offers.length, 0)
            compare(toasts.length, 0)
            mouseClick(find(page, "officialWebsite"))
            tryCompare(toasts, "length", 1)
            compare(toasts[0], ["Website URL not configured", "error"])
            compare(moreFake.launched.length, 0)
        }

        function test_more_page_website_opens_over_https() {
            moreFake.config = { status: 1, data: { website: "shop.example" } }
            const page = createTemporaryObject(moreType, root, hooks())
            tryCompare(page.model, "website", "shop.example")
            mouseClick(find(page, "officialWebsite"))
            tryCompare(moreFake.launched, "length", 1)
            compare(moreFake.launched[0], "https://shop.example")
        }

        function test_more_page_rows_open_their_pages() {
            const page = createTemporaryObject(moreType, root, hooks())
            // About: on the root navigator.
            mouseClick(find(page, "aboutUs"))
            tryCompare(nav, "depth", 1)
            tryVerify(function () { return nav.currentRoute.content !== null })
            compare(nav.currentRoute.content.objectName, "aboutPage")
            nav.pop(undefined)
            tryCompare(nav, "depth", 0)
            // The settings' preferences page, through PanelRoutes.
            mouseClick(find(page, "preferences"))
            tryCompare(nav, "depth", 1)
            tryVerify(function () { return nav.currentRoute.content !== null })
            const preferences = nav.currentRoute
            compare(preferences.content.objectName, "panelPreferencesPage")
            nav.pop(undefined)
            tryVerify(function () { return preferences.done })
        }

        function test_about_two_quick_presses_one_check() {
            moreFake.update = { status: 0 }
            moreFake.delayMs = 300
            const page = createTemporaryObject(aboutType, root, hooks())
            compare(find(page, "aboutTitle").text, "About Us")
            compare(find(page, "aboutName").text, "Tessarvind")
            compare(find(page, "aboutVersion").text, "v9.9.9")
            const button = find(page, "checkUpdateButton")
            mouseClick(button)
            verify(!button.enabled)
            verify(find(page, "checkUpdateRing").visible)
            mouseClick(button)
            page.model.checkForUpdates()
            tryCompare(button, "enabled", true, 3000)
            compare(moreFake.updateCalls, 1)
            compare(toasts, [["The current application is already the latest version", "success"]])
        }

        function test_about_left_mid_check_shows_nothing() {
            moreFake.update = { status: 1, msg: "new" }
            moreFake.delayMs = 200
            const page = aboutType.createObject(root, hooks())
            page.model.checkForUpdates()
            tryCompare(moreFake, "updateCalls", 1)
            page.destroy()
            wait(400)
            compare(offers.length, 0)
            compare(toasts.length, 0)
        }

        function test_update_dialog_over_the_navigator() {
            const route = UpdateDialogs.show(root, "", "https://get.example/x", function (u) { moreFake.launched = [u]; return true })
            tryVerify(function () { return route.content !== null && route.popup.opened })
            compare(find(route.content, "updateMessage").text,
                    "A new version is ready. Update now for the latest features and fixes.")
            mouseClick(find(route.content, "updateNow"))
            tryVerify(function () { return route.done })
            compare(moreFake.launched, ["https://get.example/x"])
            // A tap on the barrier only closes it.
            const again = UpdateDialogs.show(root, "", "https://get.example/y", function (u) { moreFake.launched = [u]; return true })
            tryVerify(function () { return again.popup && again.popup.opened })
            mouseClick(root, 5, 5)
            tryVerify(function () { return again.done })
            compare(moreFake.launched, ["https://get.example/x"])
        }

        function test_run_log_rows_filter_and_copy() {
            moreFake.writeLog(["unstamped start",
                               "2026-12-17 09:00:01.001 [INFO] fixture line",
                               "2026-12-17 09:00:02.002 [ERROR] broke", "  at frame 1", "  at frame 2",
                               "2026-12-17 09:00:03.003 [WARN] careful"])
            const page = createTemporaryObject(runLogType, root, { toastHandler: hooks().toastHandler })
            tryCompare(page.model, "loading", false)
            compare(find(page, "runLogTitle").text, "Run log")
            compare(find(page, "runLogCount").text, "2")
            const list = find(page, "runLogList")
            compare(list.count, 2)
            mouseClick(find(page, "filterAll"))
            compare(page.model.issuesOnly, false)
            compare(find(page, "runLogCount").text, "4")
            tryCompare(list, "count", 4)
            page.model.issuesOnly = true
            page.model.copy()
            compare(moreFake.copied(), "2026-12-17 09:00:02.002 [ERROR] broke\n  at frame 1\n  at frame 2\n"
                                       + "2026-12-17 09:00:03.003 [WARN] careful")
            compare(toasts[toasts.length - 1], ["Copied", "success"])
        }

        function test_run_log_empty() {
            moreFake.writeLog([])
            const page = createTemporaryObject(runLogType, root, { toastHandler: hooks().toastHandler })
            tryCompare(page.model, "loading", false)
            verify(find(page, "runLogEmpty").visible)
            compare(find(page, "runLogEmpty").text, "No records yet")
        }

        function test_restore_options_dialog() {
            const answers = [["restoreOnlyConfig", "onlyProfiles"], ["restoreAllData", "all"]]
            for (let i = 0; i < answers.length; ++i) {
                const route = RestoreOptions.choose(root)
                tryVerify(function () { return route.content !== null && route.popup.opened })
                compare(find(route.content, "commonDialogTitle").text, "Restore")
                compare(find(route.content, "restoreOnlyConfig").text, "Restore configuration files only")
                compare(find(route.content, "restoreAllData").text, "Restore all data")
                mouseClick(find(route.content, answers[i][0]))
                tryVerify(function () { return route.done })
                compare(route.result, answers[i][1])
            }
            // The barrier: nothing.
            const dismissed = RestoreOptions.choose(root)
            tryVerify(function () { return dismissed.popup && dismissed.popup.opened })
            mouseClick(root, 5, 5)
            tryVerify(function () { return dismissed.done })
            compare(dismissed.result, undefined)
        }
    }
}
