pragma Singleton
// What the panel home pages open: full pages on the root navigator, the
// status, notice and sign-out dialogs.
import QtQuick
import Tarvix.L10n
import Tarvix.Widgets

QtObject {
    readonly property string nodeListPage: "qrc:/qt/qml/Tarvix/Pages/Nodes/NodeListPage.qml"
    readonly property string announcementsPage: "qrc:/qt/qml/Tarvix/Panel/AnnouncementCenterPage.qml"
    readonly property string plansPage: "qrc:/qt/qml/Tarvix/Panel/PlansPage.qml"
    readonly property string ordersPage: "qrc:/qt/qml/Tarvix/Panel/OrderHistoryPage.qml"
    readonly property string referralPage: "qrc:/qt/qml/Tarvix/Panel/ReferralPage.qml"

    // A full page on the root navigator whose "closeHandler" pops it; the
    // route, or null (with the toast) when the page is not in this build.
    function pushPage(url, context, properties) {
        const c = Qt.createComponent(url)
        if (c.status !== Component.Ready) {
            PanelToast.showErrorToast(context, L10n.message("panelNotInBuild"))
            return null
        }
        return Routes.pushRoute(function (close) {
            return Routes.buildPageRoute(function () {
                const fields = Object.assign({ closeHandler: close }, properties || {})
                return c.createObject(null, fields)
            })
        }, Routes.requireRoot())
    }

    // By file: a singleton may not name its own module's types.
    readonly property string statusDialog: "qrc:/qt/qml/Tarvix/Panel/HomeStatusDialog.qml"
    readonly property string noticeDialog: "qrc:/qt/qml/Tarvix/Panel/PanelNoticeDialog.qml"
    readonly property string signOutDialog: "qrc:/qt/qml/Tarvix/Panel/SignOutDialog.qml"

    // A dialog made from a component, fields set on it; its
    // closeRequested() pops it while it is the current route. Gives
    // { route, item(), then(fn) }.
    function showDialog(url, fields) {
        const component = Qt.createComponent(url)
        if (component.status !== Component.Ready)
            throw new Error(component.errorString())
        let item = null
        const route = Routes.showCommonDialog(function () {
            item = component.createObject(null, fields || {})
            if (item.closeRequested)
                item.closeRequested.connect(function () { Routes.popIfCurrent(item, true, undefined) })
            return item
        }, false)
        return {
            route: route,
            item: function () { return item },
            then: function (fn) { return route.then(fn) }
        }
    }
}
