// "Support Tickets": the account's tickets, a new ticket, and a ticket's
// conversation. The list reloads after a new ticket and after a close.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel

Item {
    id: page
    objectName: "ticketListPage"
    // The opener's back action; none: the page closes itself.
    property var onBack: null
    readonly property alias ticketState: ticketState
    property bool alive: true
    // Every toast the page shows (tests listen).
    signal toastShown(string message, string type)

    function toast(message, type) {
        if (!alive)
            return
        toastShown(message, type)
        if (Routes.navigatorKey)
            PanelToast.showPanelToast(page, message, type)
    }
    function back() {
        if (typeof onBack === "function") onBack()
        else Routes.popIfCurrent(page, true, undefined)
    }
    function openNewTicket() {
        let opened = null
        const route = Routes.openPage(function () {
            opened = newTicketPage.createObject(null, {
                token: ticketState.token,
                onSubmitted: function () {
                    if (opened) Routes.popIfCurrent(opened, true, undefined)
                    if (!page.alive) return
                    ticketState.load()
                    page.toast(L10n.message("panelTicketSubmitSuccess"), "success")
                }
            })
            return opened
        }, page)
        return route
    }
    function openTicket(row) {
        return Routes.openPage(function () {
            const detail = detailPage.createObject(null, {})
            detail.ticketState.open(ticketState, row)
            return detail
        }, page)
    }

    Component.onCompleted: ticketState.start()
    Component.onDestruction: alive = false

    TicketListState { id: ticketState }
    Connections {
        target: ticketState
        function onToast(message, type) { page.toast(message, type) }
    }
    Component { id: newTicketPage; NewTicketPage {} }
    Component { id: detailPage; TicketDetailPage {} }

    Rectangle { anchors.fill: parent; color: WidgetPalette.surface }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: AppSizes.pagePadding
        spacing: 12

        PanelFeatureHeader {
            Layout.fillWidth: true
            title: L10n.message("panelTicketCenter")
            onBack: page.back
            endGlyph: "\u21BB"
            endObjectName: "ticketsRefresh"
            endHandler: function () { if (!ticketState.loading) ticketState.load() }
        }
        NewTicketButton {
            objectName: "newTicketTop"
            Layout.fillWidth: true
            handler: page.openNewTicket
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                objectName: "ticketsLoading"
                anchors.centerIn: parent
                running: visible
                visible: ticketState.loading
            }
            ListView {
                id: list
                objectName: "ticketList"
                anchors.fill: parent
                visible: !ticketState.loading && !ticketState.hasError && count > 0
                model: ticketState.tickets
                spacing: 10
                clip: true
                ScrollBar.vertical: CommonScrollBar {}
                // Pulled down past its top: reload.
                onDragEnded: if (contentY < -64 && !ticketState.loading) ticketState.load()
                delegate: TicketRow {
                    id: ticketRow
                    required property int index
                    required property var model
                    objectName: "ticketRow" + index
                    width: ListView.view.width
                    subject: model.subject
                    isOpen: model.isOpen
                    waitingStaff: model.waitingStaff
                    dateText: model.dateText
                    handler: function () { page.openTicket(ticketRow.index) }
                }
            }
            ColumnLayout {
                objectName: "ticketsEmpty"
                anchors.centerIn: parent
                width: Math.min(parent.width, 360)
                visible: !ticketState.loading && !ticketState.hasError && list.count === 0
                spacing: 10
                Label { Layout.alignment: Qt.AlignHCenter; text: "\uD83D\uDCE5"; font.pixelSize: 44; color: WidgetPalette.onSurfaceVariant }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: L10n.message("panelNoTickets")
                    font.bold: true
                    font.pixelSize: 16
                    color: WidgetPalette.onSurface
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: L10n.message("panelNoTicketsDesc")
                    color: WidgetPalette.onSurfaceVariant
                }
                NewTicketButton {
                    objectName: "newTicketEmpty"
                    Layout.fillWidth: true
                    handler: page.openNewTicket
                }
            }
            ColumnLayout {
                objectName: "ticketsError"
                anchors.centerIn: parent
                width: Math.min(parent.width, 360)
                visible: !ticketState.loading && ticketState.hasError
                spacing: 10
                Label { Layout.alignment: Qt.AlignHCenter; text: "\u26A0"; font.pixelSize: 40; color: WidgetPalette.error }
                Label {
                    objectName: "ticketsErrorText"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: ticketState.errorText
                    color: WidgetPalette.error
                }
                Button {
                    objectName: "ticketsRetry"
                    Layout.alignment: Qt.AlignHCenter
                    text: L10n.message("panelRetry")
                    onClicked: ticketState.load()
                }
            }
        }
    }
}
