// "Advanced configuration" of the panel's "More" page: one entry that
// leads to the landing-proxy page.
import QtQuick
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Item {
    id: page
    objectName: "panelAdvancedConfigPage"

    function openLanding() {
        return Routes.openPage(function () { return landingPage.createObject(null) }, page)
    }
    Component { id: landingPage; LandingProxyPage {} }

    Rectangle { anchors.fill: parent; color: WidgetPalette.surface }
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16
        LandingPageHeader {
            Layout.fillWidth: true
            title: L10n.message("advancedConfig")
        }
        LandingEntryRow {
            objectName: "landingEntry"
            Layout.fillWidth: true
            glyph: "\u2933"
            title: L10n.message("landingProxy")
            subtitle: L10n.message("landingProxyDesc")
            handler: page.openLanding
        }
        Item { Layout.fillHeight: true }
    }
}
