import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Proxies

TestCase {
    id: root
    name: "ProxiesPage"
    width: 600
    height: 500
    when: windowShown
    visible: true

    // The root navigator the group sheet opens on.
    Navigator {
        id: navigator
        anchors.fill: parent
        initialItem: Item {}
        Component.onCompleted: Routes.navigatorKey = navigator
    }

    Component { id: proxiesPage; ProxiesPage { width: 600; height: 500 } }
    Component { id: narrowPage; ProxiesPage { width: 180; height: 500 } }
    Component { id: settings; ProxiesStyleSettings { width: 360; height: 600 } }
    Component { id: latency; LatencyBadge {} }

    // The shown cards of the current group, in order.
    function cards(grid) {
        grid.forceLayout()
        const out = []
        for (let i = 0; i < grid.count; ++i) {
            const d = grid.itemAtIndex(i)
            if (!d) break
            out.push(d.children[0])
        }
        return out
    }

    // Waits until the item has slid in: inside the window, not moving.
    function settle(item) {
        let last = -1
        tryVerify(function () {
            const x = item.mapToItem(root, 0, 0).x
            const still = x === last && x + item.width <= root.width
            last = x
            return still
        })
    }

    function test_1_latency_badge() {
        const rows = [[1, "1ms", "green"], [598, "299ms", "green"], [599, "300ms", "amber"],
                      [1399, "700ms", "red"], [-1, "Timeout", "red"], [undefined, "-", "muted"]]
        for (let i = 0; i < rows.length; ++i) {
            const b = createTemporaryObject(latency, root, { delay: rows[i][0] })
            compare(findChild(b, "latencyText").text, rows[i][1])
            compare(b.look.tone, rows[i][2])
        }
        compare(ProxyLooks.flagAssetPath("US"), "assets/images/flags/us.png")
        compare(ProxyLooks.flagAssetPath("usa"), "")
    }

    function test_2_tabs_select_and_delay_test() {
        Fixture.setUp(30, false)
        const page = createTemporaryObject(proxiesPage, root)
        Fixture.advance(0)
        tryCompare(page.controller, "groupNames", ["Select", "Auto", "Spread"])
        // The tabs come back laid out before they can be hit.
        tryVerify(function () { const t = findChild(page, "groupTab_Spread"); return t && t.x > 0 && t.width > 0 })
        const tabs = findChild(page, "groupTabs")
        verify(findChild(page, "locateButton").visible)
        const grid = findChild(page, "proxiesGrid")
        tryVerify(function () { return cards(grid).length > 0 })
        let shown = cards(grid)
        compare(shown[0].name, "node-0")
        compare(shown[0].badgeKind, "button")

        // A tap stores and sends the choice; the card is selected.
        mouseClick(shown[1])
        compare(Fixture.sent, ["Select=node-1"])
        tryVerify(function () { return cards(grid)[1].selected })

        // Two presses start one test; the button comes back once it ends.
        const button = findChild(page, "delayTestButton")
        mouseClick(button)
        mouseClick(button)
        compare(Fixture.asks, 30)
        verify(page.controller.testing)
        tryVerify(function () { return cards(grid)[0].badgeKind === "spinner" })
        Fixture.answerAll(640)
        verify(!page.controller.testing)
        tryCompare(button, "value", 1)
        tryCompare(cards(grid)[0], "badgeText", "640 ms")
        compare(cards(grid)[0].badgeColour, "#C57F0A")

        // Locate: row 0 goes to 8; the grid keeps its position per profile.
        verify(page.locate())
        tryCompare(grid, "contentY", 8 + grid.originY)
        grid.contentY = grid.originY + 100
        Fixture.switchProfile(2)
        Fixture.advance(0)
        compare(page.controller.scrollPosition("Select"), 0)
        Fixture.switchProfile(1)
        compare(page.controller.scrollPosition("Select"), 100)

        // The URL-test group: a tap fixes, a second one unfixes.
        mouseClick(findChild(page, "groupTab_Auto"))
        Fixture.advance(0)
        tryCompare(page.controller, "currentGroupName", "Auto")
        tryVerify(function () { return cards(grid).length === 3 })
        mouseClick(cards(grid)[0])
        tryVerify(function () { return cards(grid)[0].fixed })
        mouseClick(cards(grid)[0])
        compare(Fixture.sent[Fixture.sent.length - 1], "Auto=")
        tryVerify(function () { return !cards(grid)[0].fixed })

        // The search keeps the matching nodes of every group.
        mouseClick(findChild(page, "groupTab_Select"))
        Fixture.advance(0)
        tryCompare(page.controller, "currentGroupName", "Select")
        page.controller.searchText = "node-2"
        Fixture.advance(0)
        tryCompare(grid, "count", 11)  // node-2, node-20..29
        page.controller.searchText = ""
        Fixture.advance(0)
        tryCompare(grid, "count", 30)
        tryCompare(page.controller, "groupNames", ["Select", "Auto", "Spread"])
        // The tabs come back laid out before they can be hit.
        tryVerify(function () { const t = findChild(page, "groupTab_Spread"); return t && t.x > 0 && t.width > 0 })

        // A load-balance group cannot be selected: it says so, sends nothing.
        const sends = Fixture.sent.length
        mouseClick(findChild(page, "groupTab_Spread"))
        Fixture.advance(0)
        tryCompare(page.controller, "currentGroupName", "Spread")
        tryVerify(function () { return cards(grid).length === 1 })
        mouseClick(cards(grid)[0])
        compare(Fixture.told, ["The current proxy group cannot be selected."])
        compare(Fixture.sent.length, sends)
    }

    function test_3_menu_only_offers_providers_with_providers() {
        Fixture.setUp(3, false)
        let page = createTemporaryObject(proxiesPage, root)
        Fixture.advance(0)
        compare(page.menuItems().length, 1)
        compare(page.menuItems()[0].label, "Settings")
        page.destroy()
        Fixture.setUp(3, true)
        page = createTemporaryObject(proxiesPage, root)
        Fixture.advance(0)
        tryCompare(page.controller, "hasProviders", true)
        compare(page.menuItems().map(function (i) { return i.label }), ["Settings", "Providers"])
    }

    function test_4_settings_and_list_style() {
        Fixture.setUp(5, false)
        const page = createTemporaryObject(proxiesPage, root)
        Fixture.advance(0)
        const sheet = createTemporaryObject(settings, root, { controller: page.controller })
        verify(findChild(sheet, "chip_tab").selected)
        verify(findChild(sheet, "chip_expand").selected)
        verify(!findChild(sheet, "section_iconStyle").visible)
        mouseClick(findChild(sheet, "chip_list"))
        compare(page.controller.isTab, false)
        verify(findChild(sheet, "section_iconStyle").visible)
        verify(!findChild(page, "locateButton").visible)
        verify(!findChild(page, "delayTestButton").visible)
        const list = findChild(page, "proxiesList")
        tryVerify(function () { return list && list.count === 6 })
        // The list's headers grow in, the pinned one is there at once; the
        // icon in its tile, alone, or none (a style change makes the
        // headers anew).
        function part(name) {
            const header = findChild(list, "groupHeader_Select")
            return header ? findChild(header, name) : null
        }
        function shows(name) { const p = part(name); return p !== null && p.visible }
        tryVerify(function () { return findChild(list, "groupHeader_Select") !== null })
        verify(findChild(list, "groupHeader_Select").animated)
        verify(!findChild(page, "pinnedGroupHeader").animated)
        verify(shows("groupIconTile"))
        const iconStyle = findChild(sheet, "section_iconStyle")
        findChild(iconStyle, "chip_icon").chosen()
        tryVerify(function () { return shows("groupIconAlone") && !shows("groupIconTile") })
        findChild(iconStyle, "chip_none").chosen()
        tryVerify(function () { return part("groupIconTile") !== null && !shows("groupIconAlone") && !shows("groupIconTile") })
        findChild(iconStyle, "chip_standard").chosen()
        tryVerify(function () { return shows("groupIconTile") })

        // Unfolding a group adds its rows (5 nodes in 2 columns: 3 rows).
        page.controller.toggleGroup("Select")
        tryCompare(list, "count", 6 + 6)
        findChild(sheet, "chip_tab").chosen()
        compare(page.controller.isTab, true)
    }

    function test_5_group_sheet_when_the_tabs_do_not_fit() {
        // Three groups fit in 600: no button.
        Fixture.setUp(3, false)
        let page = createTemporaryObject(proxiesPage, root)
        Fixture.advance(0)
        tryCompare(page.controller, "groupNames", ["Select", "Auto", "Spread"])
        tryVerify(function () { const t = findChild(page, "groupTab_Spread"); return t && t.width > 0 })
        verify(!findChild(page, "proxiesTabView").tabBarOverflows)
        verify(!findChild(page, "groupSheetButton").visible)
        page.destroy()

        page = createTemporaryObject(narrowPage, root)
        Fixture.advance(0)
        tryCompare(page.controller, "groupNames", ["Select", "Auto", "Spread"])
        const view = findChild(page, "proxiesTabView")
        tryVerify(function () { return view.tabBarOverflows })
        const button = findChild(page, "groupSheetButton")
        tryVerify(function () { return button.visible && button.width > 0 })
        mouseClick(button)
        let sheet
        tryVerify(function () { sheet = findChild(navigator, "proxyGroupSheet") || findChild(Overlay.overlay, "proxyGroupSheet"); return !!sheet })
        verify(findChild(sheet, "groupCard_Select").isSelected)
        verify(!findChild(sheet, "groupCard_Spread").isSelected)

        // The current group again: the sheet closes, nothing is stored.
        const first = findChild(sheet, "groupCard_Select")
        settle(first)
        mouseClick(first)
        tryCompare(Routes, "openRoutes", [])
        Fixture.advance(0)
        compare(page.controller.currentGroupName, "Select")

        // The last group: its tab, stored after the frame; the sheet closes.
        mouseClick(button)
        tryVerify(function () { sheet = findChild(Overlay.overlay, "proxyGroupSheet"); return !!sheet })
        const last = findChild(sheet, "groupCard_Spread")
        settle(last)
        mouseClick(last)
        tryCompare(Routes, "openRoutes", [])
        Fixture.advance(0)
        tryCompare(page.controller, "currentGroupName", "Spread")
        compare(findChild(page, "groupTabs").currentIndex, 2)
    }
}
