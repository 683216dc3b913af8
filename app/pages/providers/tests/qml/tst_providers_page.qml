import QtQuick
import QtTest
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Pages.Providers

TestCase {
    id: root
    name: "ProvidersPage"
    width: 420
    height: 700
    visible: true
    when: windowShown

    Component { id: pageType; ProvidersPage { width: 420; height: 700; sheetType: SheetType.sideSheet } }
    SignalSpy { id: failures; signalName: "failuresRequested" }

    function test_1_empty_list_has_no_titles() {
        Fixture.setProviders([])
        const page = createTemporaryObject(pageType, root)
        compare(page.controller.count, 0)
        compare(findChild(page, "sectionTitle_proxyProviders"), null)
        compare(findChild(page, "sectionTitle_ruleProviders"), null)
    }

    function test_2_sections_cards_and_actions() {
        Fixture.setProviders([
            { name: "proxies-a", type: "Proxy", vehicleType: "HTTP", count: 3, updatedSecondsAgo: 300 },
            { name: "rules-b", type: "Rule", vehicleType: "HTTP", count: 0, updatedSecondsAgo: 7200 },
            { name: "rules-file", type: "Rule", vehicleType: "File", count: 2 },
            { name: "odd", type: "proxy", vehicleType: "HTTP", count: 1 },
        ])
        const page = createTemporaryObject(pageType, root)
        compare(page.controller.count, 5)
        tryVerify(function () { return findChild(page, "providerCard_rules-file") !== null })
        compare(findChild(page, "sectionTitle_proxyProviders").title, "Proxy providers")
        compare(findChild(page, "sectionTitle_ruleProviders").title, "Rule providers")
        compare(findChild(page, "providerCard_odd"), null)

        const a = findChild(page, "providerCard_proxies-a")
        compare(findChild(a, "providerTimeLine").text, "5 minutes ago  ·  3 entries")
        const b = findChild(page, "providerCard_rules-b")
        compare(findChild(b, "providerTimeLine").text, "2 hours ago")
        const file = findChild(page, "providerCard_rules-file")
        verify(!findChild(file, "providerTimeLine").visible)   // never updated
        verify(findChild(file, "uploadChip").visible)
        verify(!findChild(file, "syncChip").parent.visible)    // not HTTP: no Sync

        // Sync and Upload run the card's actions.
        findChild(a, "syncChip").pressed()
        findChild(a, "uploadChip").pressed()
        compare(Fixture.calls, ["sync proxies-a", "upload proxies-a"])

        // While it updates, a spinner stands in Sync's place.
        Fixture.setUpdating("proxies-a", true)
        tryVerify(function () { return findChild(a, "syncProgress").visible })
        verify(!findChild(a, "syncChip").visible)
        Fixture.setUpdating("proxies-a", false)
        tryVerify(function () { return findChild(a, "syncChip").visible })

        // Update all: its failures reach the page once.
        failures.target = page.controller
        mouseClick(findChild(page, "updateAllButton"))
        compare(Fixture.calls[2], "update all")
        compare(failures.count, 1)
        compare(failures.signalArguments[0][0][0].name, "rules-b")
        compare(failures.signalArguments[0][0][0].message, "404 Not Found")
    }
}
