import QtQuick
import QtTest
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Connections

TestCase {
    id: root
    name: "ConnectionsPages"
    width: 480
    height: 640
    when: windowShown
    // The pages run their state only while shown.
    visible: true

    Component { id: connectionsPage; ConnectionsPage { width: 480; height: 640 } }
    Component { id: requestsPage; RequestsPage { width: 480; height: 640 } }
    Component { id: detailView; ConnectionDetailView { width: 360; height: 600 } }

    function items(page) {
        const list = findChild(page, "connectionsList")
        list.forceLayout()
        const out = []
        for (let i = 0; i < list.contentItem.children.length; ++i) {
            const c = list.contentItem.children[i]
            if (c.objectName === "connectionItem" && c.visible)
                out.push(c)
        }
        out.sort(function (a, b) { return a.y - b.y })
        return out
    }

    function test_1_connections_page() {
        const page = createTemporaryObject(connectionsPage, root)
        const empty = findChild(page, "emptyState")
        verify(empty.visible)
        compare(empty.label, L10n.nullTip(L10n.connections))

        Fixture.addConnection("c1", "one.test", "1.1.1.1", "curl", ["Proxy", "hk-01"])
        Fixture.addConnection("c2", "", "2.2.2.2", "", [])
        Fixture.advance(0)
        tryCompare(page.controller, "count", 2)
        verify(!empty.visible)
        let shown = items(page)
        compare(shown.length, 2)
        compare(shown[0].target, "tcp://one.test/1.1.1.1:443")
        compare(shown[1].target, "tcp://2.2.2.2:443")
        verify(shown[0].subtitle.indexOf("curl") > 0)

        // The list follows the core about once a second.
        const before = Fixture.asks
        Fixture.advance(1000)
        compare(Fixture.asks, before + 1)

        // A chain chip joins the search; a second one is added after a blank.
        const chips = findChild(shown[0], "chainChips")
        tryVerify(function () { return chips.contentItem.children.length >= 2 })
        shown[0].keyword("hk-01")
        const field = findChild(page, "searchField")
        verify(field.visible)
        compare(field.text, "hk-01")
        compare(page.controller.count, 1)
        shown = items(page)
        compare(shown.length, 1)
        shown[0].keyword("Proxy")
        compare(field.text, "hk-01 Proxy")
        compare(page.controller.count, 0)
        // Closing the search clears it and shows every record again.
        mouseClick(findChild(page, "searchToggle"))
        verify(!field.visible)
        compare(page.controller.count, 2)

        // The item's close button closes that one and refreshes at once.
        shown = items(page)
        const close = findChild(shown[1], "closeConnectionButton")
        verify(close)
        mouseClick(close)
        compare(Fixture.closed, ["c2"])
        compare(page.controller.count, 1)

        // A failed refresh keeps the last list and stops.
        Fixture.failing = true
        Fixture.advance(1000)
        const asked = Fixture.asks
        verify(page.controller.stopped)
        compare(page.controller.count, 1)
        Fixture.advance(5000)
        compare(Fixture.asks, asked)
        Fixture.failing = false

        // Close all, through the app bar.
        mouseClick(findChild(page, "closeAllButton"))
        compare(Fixture.closed, ["c2", "c1"])
        compare(page.controller.count, 0)
        verify(empty.visible)
    }

    function test_2_detail_rows() {
        const rows = [
            { key: "creationTime", value: "2026-01-02 03:04:05", chips: [] },
            { key: "specialRules", value: "sr", chips: [] },
            { key: "proxyChains", value: "", chips: ["A", "B"] },
        ]
        const view = createTemporaryObject(detailView, root, { rows: rows })
        tryVerify(function () { return findChild(view, "detailValue_creationTime") !== null })
        compare(findChild(view, "detailLabel_creationTime").text, "Creation time")
        compare(findChild(view, "detailLabel_specialRules").text, "special rules")
        compare(findChild(view, "detailValue_creationTime").text, "2026-01-02 03:04:05")
        verify(findChild(view, "detailValue_creationTime").selectByMouse)
        verify(findChild(view, "detailChips_proxyChains").visible)
    }

    function test_3_requests_page() {
        const page = createTemporaryObject(requestsPage, root)
        compare(page.controller.count, 0)
        verify(findChild(page, "emptyState").visible)
        compare(findChild(page, "emptyState").label, L10n.nullTip(L10n.requests))
        verify(!findChild(page, "closeAllButton"))
        Fixture.addRequest("r1", "a.test")
        Fixture.addRequest("r2", "b.test")
        Fixture.addRequest("r3", "c.test")
        Fixture.advance(299)
        compare(page.controller.count, 0)
        Fixture.advance(1)
        compare(page.controller.count, 3)
        const shown = items(page)
        compare(shown[2].target, "tcp://c.test/10.0.0.1:443")
        verify(!findChild(shown[0], "closeConnectionButton"))
        // The end switch flips the auto-scroll.
        const end = findChild(page, "autoScrollSwitch")
        verify(page.controller.autoScrollToEnd)
        mouseClick(end)
        verify(!page.controller.autoScrollToEnd)
        mouseClick(end)
        verify(page.controller.autoScrollToEnd)
    }
}
