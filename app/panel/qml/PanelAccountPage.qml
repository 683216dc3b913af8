// The signed-in account: the greeting, the plan card (a pulsing
// placeholder until the cache was read), the store, orders and referral
// rows and "Sign Out"; the refresh button and pull-to-refresh sync.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel

Item {
    id: page
    objectName: "page_account"
    property string label: "account"
    readonly property alias model: model
    property bool firstShown: false
    property var statusRoute: null
    // A page going away stops its model's late work at once.
    Component.onDestruction: model.active = false

    PanelAccountModel {
        id: model
        active: page.visible
        onActiveChanged: if (active && !page.firstShown) {
            page.firstShown = true
            Qt.callLater(function () { model.firstFrame() })
        }
        onStatusDialogRequested: status => page.showStatus(status)
        onStatusRefreshed: status => {
            const item = page.statusRoute ? page.statusRoute.item() : null
            if (item) item.refreshed(status)
        }
        onToast: (kind, text) => PanelToast.showPanelToast(page, text, kind)
    }

    function openStore() {
        PanelRoutes.openStore(page, function () {
            const route = PanelHome.pushPage(PanelHome.plansPage, page)
            if (route) route.then(function () { model.storeClosed() })
            return route
        })
    }
    function showStatus(status) {
        const shown = PanelHome.showDialog(PanelHome.statusDialog, {
            status: status,
            refreshHandler: function () { model.refreshStatus() },
            storeHandler: function () {
                const item = page.statusRoute ? page.statusRoute.item() : null
                if (item) Routes.popIfCurrent(item, true, undefined)
                page.openStore()
            }
        })
        statusRoute = shown
        // The page may have gone first: its model then let go of the flag.
        shown.then(function () {
            if (!page || !model) return
            page.statusRoute = null
            model.statusDialogClosed()
        })
    }
    function confirmSignOut() {
        let route = null
        route = PanelHome.showDialog(PanelHome.signOutDialog, {
            cancelHandler: function () { Routes.popIfCurrent(route.item(), true, undefined) },
            confirmHandler: function () {
                // Only while the dialog is the current route.
                if (!route.route.isCurrent) return
                Routes.popIfCurrent(route.item(), true, undefined)
                model.signOut()
            }
        })
        return route
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.DragOverBounds
        onDragEnded: if (contentY < -72) model.refresh()

        BusyIndicator {
            objectName: "pullIndicator"
            x: (flick.width - width) / 2
            y: -flick.contentY - height + 40
            width: 28; height: 28
            visible: flick.contentY < -8 || model.syncInProgress && flick.contentY < 0
            running: visible
        }

        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: flick.width - 48
            spacing: 16

            RowLayout {
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    text: L10n.message("panelAccount")
                    font.pixelSize: 28
                    font.bold: true
                }
                SquareIconButton {
                    id: refreshButton
                    objectName: "accountRefresh"
                    glyph: "\u21BB"
                    handler: function () { model.refresh() }
                    RotationAnimator on rotation {
                        running: model.syncInProgress
                        from: 0; to: 360; duration: 1000
                        loops: Animation.Infinite
                        onRunningChanged: if (!running) refreshButton.rotation = 0
                    }
                }
            }
            Label {
                objectName: "greeting"
                Layout.fillWidth: true
                text: model.greeting
                font.pixelSize: 17
                elide: Text.ElideRight
            }
            LoadingPlaceholderCard {
                visible: model.loading
                Layout.fillWidth: true
            }
            PlanStatusCard {
                objectName: "planStatusCard"
                visible: !model.loading
                Layout.fillWidth: true
                card: model.card
                renewHandler: function () { page.openStore() }
            }
            Rectangle {
                objectName: "accountMenu"
                Layout.fillWidth: true
                implicitHeight: menu.implicitHeight + 8
                radius: 20
                color: WidgetPalette.surfaceContainer
                border.width: 1.5
                border.color: WidgetPalette.outlineVariant
                ColumnLayout {
                    id: menu
                    y: 4
                    width: parent.width
                    spacing: 0
                    AccountMenuRow {
                        objectName: "menuStore"
                        Layout.fillWidth: true
                        glyph: "\uD83C\uDFEA"
                        label: L10n.message("panelOnlineStore")
                        handler: function () { page.openStore() }
                    }
                    Rectangle { Layout.fillWidth: true; Layout.leftMargin: 16; Layout.rightMargin: 16; height: 1; color: WidgetPalette.outlineVariant }
                    AccountMenuRow {
                        objectName: "menuOrders"
                        Layout.fillWidth: true
                        glyph: "\uD83E\uDDFE"
                        label: L10n.message("panelMyOrders")
                        handler: function () { PanelHome.pushPage(PanelHome.ordersPage, page) }
                    }
                    Rectangle { Layout.fillWidth: true; Layout.leftMargin: 16; Layout.rightMargin: 16; height: 1; color: WidgetPalette.outlineVariant }
                    AccountMenuRow {
                        objectName: "menuReferral"
                        Layout.fillWidth: true
                        glyph: "\uD83C\uDF81"
                        label: L10n.message("panelReferral")
                        handler: function () { PanelHome.pushPage(PanelHome.referralPage, page) }
                    }
                }
            }
            Button {
                objectName: "signOutButton"
                Layout.fillWidth: true
                Layout.preferredHeight: 56
                text: L10n.message("panelLogout")
                palette.buttonText: "white"
                // Material draws the label in its own foreground.
                Material.foreground: "white"
                background: Rectangle { radius: 16; color: "#EF4444"; opacity: parent.pressed ? 0.85 : 1 }
                onClicked: page.confirmSignOut()
            }
        }
    }
}
