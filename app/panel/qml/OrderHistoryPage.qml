// "Order History": search, ten orders a page, the footer with the count
// and the pages. The list is OrderHistory.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Panel
import Tarvix.Widgets

Page {
    id: page
    objectName: "orderHistoryPage"
    property var close: null
    property alias history: flow

    OrderHistory {
        id: flow
        onToast: function (message, type) { PanelToast.showPanelToast(page, message, type) }
    }
    Component.onCompleted: flow.refresh()

    Material.accent: WidgetPalette.primary
    background: Rectangle { color: WidgetPalette.surface }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        RowLayout {
            Layout.fillWidth: true
            SquareIconButton { objectName: "historyBack"; glyph: "\u2190"; handler: function () { if (typeof page.close === "function") page.close(); else Routes.popIfCurrent(page, true) } }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: L10n.message("panelOrderHistory")
                font.pixelSize: 20
                font.bold: true
            }
            SquareIconButton { objectName: "historyRefresh"; glyph: "\u21bb"; handler: function () { flow.refresh() } }
        }
        RowLayout {
            Layout.fillWidth: true
            Label { text: "\u{1F50D}" }
            PanelTextField {
                id: search
                objectName: "orderSearch"
                Layout.fillWidth: true
                hint: L10n.message("panelSearchOrderHint")
                onTextChanged: flow.query = text
            }
            Label {
                objectName: "searchClear"
                visible: flow.query !== ""
                text: "\u2715"
                MouseArea { anchors.fill: parent; onClicked: { search.text = ""; flow.query = "" } }
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            BusyIndicator { anchors.centerIn: parent; visible: flow.loading; running: visible }
            ColumnLayout {
                objectName: "historyError"
                anchors.centerIn: parent
                visible: !flow.loading && flow.error !== ""
                Label { Layout.alignment: Qt.AlignHCenter; text: "\u26A0 " + flow.error; color: WidgetPalette.error }
                Button { objectName: "historyRetry"; Layout.alignment: Qt.AlignHCenter; text: "\u21bb " + L10n.message("panelRetry"); onClicked: flow.refresh() }
            }
            Label {
                objectName: "historyEmpty"
                anchors.centerIn: parent
                visible: !flow.loading && flow.error === "" && list.count === 0
                text: "\u{1F4E5} " + flow.emptyText
            }
            ListView {
                id: list
                objectName: "orderList"
                anchors.fill: parent
                visible: !flow.loading && flow.error === ""
                spacing: 10
                clip: true
                model: flow.orders
                onDragEnded: if (contentY < -40) flow.refresh()
                delegate: OrderCard {
                    required property var model
                    required property int index
                    width: ListView.view.width
                    shortTradeNo: model.shortTradeNo
                    planName: model.planName
                    periodLabel: model.periodLabel
                    amountText: model.amountText
                    free: model.free
                    statusLabel: model.statusLabel
                    statusColor: model.statusColor
                    dateText: model.dateText
                    handler: function () { flow.copy(index) }
                }
            }
        }
        RowLayout {
            objectName: "historyFooter"
            Layout.fillWidth: true
            visible: !flow.loading && flow.error === ""
            Label { text: "\u{1F9FE} " + flow.footerText; Layout.fillWidth: true }
            PaginationButton {
                objectName: "pagePrev"
                visible: flow.pageCount > 1
                glyph: "\u2039"
                enabled: flow.pageIndex > 0
                handler: function () { flow.previousPage() }
            }
            Label { objectName: "pageText"; visible: flow.pageCount > 1; text: (flow.pageIndex + 1) + " / " + flow.pageCount }
            PaginationButton {
                objectName: "pageNext"
                visible: flow.pageCount > 1
                glyph: "\u203A"
                enabled: flow.pageIndex < flow.pageCount - 1
                handler: function () { flow.nextPage() }
            }
        }
    }
}
