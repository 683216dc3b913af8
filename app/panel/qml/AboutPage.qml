// The About page: the app's name and version, the acknowledgements, the
// run log and the update check (loud: it reports an up-to-date app and
// failures too). A second press while a check runs does nothing; leaving
// the page mid-check shows nothing afterwards.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel

Item {
    id: page
    objectName: "aboutPage"
    readonly property string title: L10n.message("panelAboutUs")

    property AboutPageModel model: ownModel
    property var toastHandler: null
    property var updateHandler: null

    AboutPageModel { id: ownModel }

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
        model.start()
        Qt.callLater(page.followRoute)
    }
    // A popped page lives on: its route's close is its leaving (the own
    // model, destroyed with the page, leaves by itself).
    function followRoute() {
        const route = Routes.routeOf(page)
        if (route)
            route.then(function () { page.model.leave() })
    }

    function openRunLog() {
        const navigator = Routes.requireRoot()
        return navigator.push(Routes.buildPageRoute(runLogPage))
    }
    Component { id: runLogPage; RunLogPage {} }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: parent.width - 48
            spacing: 16

            SquareIconButton {
                objectName: "aboutBack"
                implicitWidth: 44
                implicitHeight: 44
                glyph: "\u2190"
                handler: function () { Routes.popIfCurrent(page, true) }
            }
            Label {
                objectName: "aboutTitle"
                text: L10n.message("panelAboutUs")
                font.pixelSize: 30
                font.weight: Font.Bold
            }
            Pane {
                Layout.fillWidth: true
                padding: 24
                background: Rectangle {
                    radius: 20
                    color: WidgetPalette.surfaceContainer
                    border.color: WidgetPalette.outlineVariant
                }
                ColumnLayout {
                    width: parent.width
                    spacing: 10
                    // The app's icon.
                    Rectangle {
                        Layout.alignment: Qt.AlignHCenter
                        Layout.preferredWidth: 80
                        Layout.preferredHeight: 80
                        radius: 20
                        gradient: Gradient {
                            GradientStop { position: 0; color: Material.primary }
                            GradientStop { position: 1; color: Qt.darker(Material.primary, 1.4) }
                        }
                        Label { anchors.centerIn: parent; text: "T"; color: "white"; font.pixelSize: 40; font.weight: Font.Bold }
                    }
                    Label {
                        objectName: "aboutName"
                        Layout.alignment: Qt.AlignHCenter
                        text: "Tessarvind"
                        font.pixelSize: 22
                        font.weight: Font.DemiBold
                    }
                    Label {
                        objectName: "aboutVersion"
                        Layout.alignment: Qt.AlignHCenter
                        text: page.model.versionLine
                        font.pixelSize: 15
                        color: WidgetPalette.onSurfaceVariant
                    }
                    Rectangle { Layout.fillWidth: true; height: 1; color: WidgetPalette.outlineVariant }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: L10n.message("panelAcknowledgements")
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: L10n.message("panelBasedOnPemvold")
                        font.pixelSize: 14
                        color: WidgetPalette.onSurfaceVariant
                    }
                }
            }
            Button {
                objectName: "runLogButton"
                Layout.fillWidth: true
                Layout.preferredHeight: 56
                font.capitalization: Font.MixedCase
                text: "\u2630  " + L10n.message("panelRunLog")
                onClicked: page.openRunLog()
            }
            Button {
                id: check
                objectName: "checkUpdateButton"
                Layout.fillWidth: true
                Layout.preferredHeight: 56
                enabled: !page.model.checking
                onClicked: page.model.checkForUpdates()
                contentItem: RowLayout {
                    spacing: 10
                    Item { Layout.fillWidth: true }
                    BusyIndicator {
                        objectName: "checkUpdateRing"
                        visible: page.model.checking
                        running: visible
                        Layout.preferredWidth: 20
                        Layout.preferredHeight: 20
                    }
                    Label {
                        visible: !page.model.checking
                        text: "\u21BB"
                        font.pixelSize: 18
                        color: check.Material.foreground
                    }
                    Label {
                        text: L10n.message("checkUpdate")
                        font.pixelSize: 15
                        color: check.Material.foreground
                    }
                    Item { Layout.fillWidth: true }
                }
            }
        }
    }
}
