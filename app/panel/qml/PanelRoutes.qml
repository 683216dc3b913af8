pragma Singleton
// The pages the panel's menus lead to. Each lives in its own feature's
// module; one that is not in this build says so in a toast instead.
import QtQuick
import Tarvix.L10n
import Tarvix.Panel
import Tarvix.Widgets

QtObject {
    readonly property string ticketsPage: "qrc:/qt/qml/Tarvix/Panel/TicketListPage.qml"
    readonly property string preferencesPage: "qrc:/qt/qml/Tarvix/Settings/PanelPreferencesPage.qml"
    readonly property string basicSettingsPage: "qrc:/qt/qml/Tarvix/Settings/PanelBasicSettingsPage.qml"
    readonly property string advancedConfigPage: "qrc:/qt/qml/Tarvix/Pages/Landing/PanelAdvancedConfigPage.qml"

    // A full page from its file, or the toast; the route or null.
    function openPageFile(url, context, properties) {
        const c = Qt.createComponent(url)
        if (c.status !== Component.Ready) {
            PanelToast.showErrorToast(context, L10n.message("panelNotInBuild"))
            return null
        }
        return Routes.openPage(function () { return c.createObject(null, properties || {}) }, context)
    }
    function openTickets(context) { return openPageFile(ticketsPage, context) }
    function openPreferences(context) { return openPageFile(preferencesPage, context) }
    function openBasicSettings(context) { return openPageFile(basicSettingsPage, context) }
    function openAdvancedConfig(context) { return openPageFile(advancedConfigPage, context) }

    readonly property string plansPage: "qrc:/qt/qml/Tarvix/Panel/PlansPage.qml"
    readonly property string purchasePage: "qrc:/qt/qml/Tarvix/Panel/PlanPurchasePage.qml"
    readonly property string orderHistoryPage: "qrc:/qt/qml/Tarvix/Panel/OrderHistoryPage.qml"

    // A page on the root navigator; close() pops it while it is on top.
    function pushRootPage(url, properties, closeName) {
        const c = Qt.createComponent(url)
        if (c.status !== Component.Ready) {
            console.warn(c.errorString())
            return null
        }
        return Routes.pushRoute(function (close) {
            return Routes.buildPageRoute(function () {
                const props = properties || {}
                props[closeName || "close"] = close
                return c.createObject(null, props)
            })
        }, Routes.requireRoot())
    }

    // Every page above the first screen goes; toasts stay.
    function popToFirst() {
        const navigator = Routes.navigatorKey
        if (!navigator)
            return
        const pages = navigator.routes.filter(function (r) { return r.kind === "page" || r.kind === "modalPage" })
        for (let i = pages.length - 1; i >= 0; --i)
            navigator.remove(pages[i], undefined)
    }

    function openPurchase(plan) {
        return pushRootPage(purchasePage, { planRecord: plan, done: popToFirst })
    }

    // The in-app store: the plans page; a chosen plan opens its purchase.
    // The route completes when the plans page is closed.
    function openPlans() {
        return pushRootPage(plansPage, { selected: openPurchase }, "back")
    }

    function openOrderHistory() { return pushRootPage(orderHistoryPage, {}) }

    // The store entry of the connect page, the account page and the status
    // dialog. inAppStore, a function, shows the in-app store (its result
    // may be a route or a promise); anything else opens the plans page. An
    // sspanel panel sells in its web store. Returns a thenable that
    // completes when the store is done with.
    function openStore(context, inAppStore) {
        const kind = PanelStore.storeKind()
        let finished = null
        let callbacks = []
        const done = { then: function (f) { if (finished) f(); else callbacks.push(f); return done } }
        const finish = function () {
            if (finished) return
            finished = true
            for (let i = 0; i < callbacks.length; ++i) callbacks[i]()
        }
        if (kind === "app") {
            const shown = typeof inAppStore === "function" ? inAppStore() : openPlans()
            if (shown && typeof shown.then === "function") shown.then(finish)
            else finish()
        } else if (kind === "web") {
            PanelStore.openWebStore()
            finish()
        } else {
            finish()
        }
        return done
    }

    // The panel navigation's store callback: the store, then one silent
    // panel sync once it is done with.
    function requestPanelResync(context, inAppStore) {
        return openStore(context, inAppStore).then(function () { PanelStore.requestResync() })
    }

    // The web store's messages as the panel's toasts.
    property Connections storeToasts: Connections {
        target: PanelStore
        function onToast(message, type) {
            if (Routes.navigatorKey)
                PanelToast.showPanelToast(Routes.navigatorKey, message, type)
        }
    }
}
