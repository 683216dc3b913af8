pragma Singleton
// The pages the panel's menus lead to. Each lives in its own feature's
// module; one that is not in this build says so in a toast instead.
import QtQuick
import Tarvix.L10n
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

    // The store entry of the connect page, the account page and the status
    // dialog; inAppStore shows the in-app store.
    function openStore(context, inAppStore) {
        PanelToast.showErrorToast(context, L10n.message("panelNotInBuild"))
    }
}
