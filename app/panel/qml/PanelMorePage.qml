// The signed-in panel home's "More" page: support (chat and tickets), the
// provider's website, preferences, basic settings, advanced configuration
// and About. It shows the app's version and, after its first frame, checks
// quietly for a newer app.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel

Item {
    id: page
    objectName: "panelMorePage"

    property PanelMoreModel model: ownModel
    // Tests take the toasts and the dialog; none: the panel toast and the
    // new-version dialog over the root navigator.
    property var toastHandler: null
    property var updateHandler: null
    property bool quietChecked: false

    PanelMoreModel { id: ownModel }

    Connections {
        target: page.model
        function onToast(message, type) {
            if (page.toastHandler)
                page.toastHandler(message, type)
            else if (Routes.navigatorKey)
                PanelToast.showPanelToast(page, message, type)
        }
        function onUpdateOffered(message, link) {
            if (page.updateHandler)
                page.updateHandler(message, link)
            else if (Routes.navigatorKey)
                UpdateDialogs.show(page, message, link, function (url) { page.model.openUpdateLink(url); return true })
        }
    }
    Component.onCompleted: {
        // A frame is asked for, so one comes even on a still window.
        if (page.Window.window)
            page.Window.window.update()
    }
    // The page's loaders and its quiet check wait for its first frame on
    // screen (once per page): the home shell makes its pages side by side
    // at start-up, before the panel's host is known.
    function onScreen() {
        const w = page.Window.window
        if (!w || !page.visible || page.width <= 0)
            return false
        const mid = page.mapToItem(null, page.width / 2, page.height / 2)
        return mid.x >= 0 && mid.x < w.width && mid.y >= 0 && mid.y < w.height
    }
    function checkOnce() {
        if (page.quietChecked || !page.onScreen())
            return
        page.quietChecked = true
        page.model.start()
        page.model.checkQuietly()
    }
    Connections {
        target: page.Window.window
        enabled: !page.quietChecked
        function onFrameSwapped() { page.checkOnce() }
    }

    function openAbout() {
        const navigator = Routes.requireRoot()
        return navigator.push(Routes.buildPageRoute(aboutPage))
    }
    Component { id: aboutPage; AboutPage {} }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 16

        ColumnLayout {
            spacing: 4
            Label {
                objectName: "moreTitle"
                text: L10n.message("panelMore")
                font.pixelSize: 28
                font.weight: Font.Bold
            }
            Label {
                text: L10n.message("panelSupportTeamDesc")
                font.pixelSize: 14
                color: WidgetPalette.onSurfaceVariant
            }
        }

        Flickable {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: body.implicitHeight + 40
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            ColumnLayout {
                id: body
                width: parent.width
                spacing: 12

                Button {
                    objectName: "contactSupport"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 56
                    highlighted: true
                    font.capitalization: Font.MixedCase
                    text: "\u260E  " + L10n.message("panelContactSupport")
                    onClicked: page.model.openSupportChat()
                }
                Button {
                    objectName: "supportTickets"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 56
                    Material.background: "#10B981"
                    Material.foreground: "white"
                    font.capitalization: Font.MixedCase
                    text: "\u2709  " + L10n.message("panelTicketCenter")
                    onClicked: PanelRoutes.openTickets(page)
                }

                Pane {
                    objectName: "moreMenu"
                    Layout.fillWidth: true
                    padding: 0
                    background: Rectangle {
                        radius: 18
                        color: WidgetPalette.surfaceContainer
                        border.color: WidgetPalette.outlineVariant
                    }
                    ColumnLayout {
                        width: parent.width
                        spacing: 0
                        MoreMenuRow {
                            objectName: "officialWebsite"
                            Layout.fillWidth: true
                            glyph: "\u25CE"
                            title: L10n.message("panelOfficialWebsite")
                            handler: function () { page.model.openWebsite() }
                        }
                        Rectangle { Layout.fillWidth: true; height: 1; color: WidgetPalette.outlineVariant }
                        MoreMenuRow {
                            objectName: "preferences"
                            Layout.fillWidth: true
                            glyph: "\u2699"
                            title: L10n.message("panelPreferences")
                            subtitle: L10n.message("panelPreferencesSubtitle")
                            handler: function () { PanelRoutes.openPreferences(page) }
                        }
                        Rectangle { Layout.fillWidth: true; height: 1; color: WidgetPalette.outlineVariant }
                        MoreMenuRow {
                            objectName: "basicSettings"
                            Layout.fillWidth: true
                            glyph: "\u2261"
                            title: L10n.message("panelBasicSettings")
                            subtitle: L10n.message("panelBasicSettingsSubtitle")
                            handler: function () { PanelRoutes.openBasicSettings(page) }
                        }
                        Rectangle { Layout.fillWidth: true; height: 1; color: WidgetPalette.outlineVariant }
                        MoreMenuRow {
                            objectName: "advancedConfig"
                            Layout.fillWidth: true
                            glyph: "\u21C6"
                            title: L10n.message("advancedConfig")
                            subtitle: L10n.message("advancedConfigDesc")
                            handler: function () { PanelRoutes.openAdvancedConfig(page) }
                        }
                        Rectangle { Layout.fillWidth: true; height: 1; color: WidgetPalette.outlineVariant }
                        MoreMenuRow {
                            objectName: "aboutUs"
                            Layout.fillWidth: true
                            glyph: "\u24D8"
                            title: L10n.message("panelAboutUs")
                            subtitle: page.model.aboutSubtitle
                            handler: function () { page.openAbout() }
                        }
                    }
                }
            }
        }
    }
}
