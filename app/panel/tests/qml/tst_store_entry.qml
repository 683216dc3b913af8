import QtQuick
import QtQuick.Controls
import QtTest
import Tarvix.Panel
import Tarvix.Widgets

// The store entry over a navigator: the in-app store is the plans page,
// and the panel navigation's store callback syncs once, when the store is
// done with (the plans page closed), not before.
Item {
    id: root
    width: 600
    height: 800

    Navigator { id: nav; anchors.fill: parent }

    TestCase {
        name: "StoreEntry"
        when: windowShown

        function init() { Routes.navigatorKey = nav }
        function cleanup() {
            while (nav.pop(undefined)) {}
            tryCompare(nav, "depth", 0)
        }

        function test_resync_after_the_plans_page_closes() {
            const before = PanelStore.syncsRun
            compare(PanelStore.storeKind(), "app")
            PanelRoutes.requestPanelResync(root)
            compare(nav.depth, 1)
            tryVerify(function () { return nav.currentRoute.content !== null })
            compare(nav.currentRoute.content.objectName, "plansPage")
            compare(PanelStore.syncsRun, before)
            nav.pop(undefined)
            tryCompare(PanelStore, "syncsRun", before + 1)
            verify(!PanelStore.resyncRequested)
        }

        function test_a_given_in_app_store_is_awaited() {
            const before = PanelStore.syncsRun
            let finish = null
            PanelRoutes.requestPanelResync(root, function () {
                return { then: function (f) { finish = f } }
            })
            compare(nav.depth, 0)
            compare(PanelStore.syncsRun, before)
            finish()
            compare(PanelStore.syncsRun, before + 1)
        }

        function test_pop_to_first_leaves_toasts() {
            PanelRoutes.openPlans()
            PanelRoutes.openOrderHistory()
            PanelToast.showSuccessToast(root, "Done")
            compare(nav.depth, 3)
            PanelRoutes.popToFirst()
            tryCompare(nav, "depth", 1)
            compare(nav.currentRoute.kind, "dialog")
        }
    }
}
