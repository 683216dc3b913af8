// One commission record of the referral page: the short order number over
// its date, "+" and the commission in green at the end, over the order's
// amount.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Panel
import Tarvix.Widgets

Rectangle {
    id: card
    // { tradeNo, orderAmount, commission, createdAt (Date) }
    property var record: ({})
    property string currencySymbol
    property color cardColor: WidgetPalette.surfaceContainer
    property color borderColor: WidgetPalette.outlineVariant
    readonly property color green: "#2e9d5b"

    implicitHeight: layout.implicitHeight + 24
    radius: 14
    color: cardColor
    border.width: 1
    border.color: borderColor

    function money(v) { return Number(v || 0).toFixed(2) }

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        Label { text: "\u2197"; color: card.green; font.pixelSize: 22 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "recordTradeNo"
                text: PanelBlocks.shortTradeNo(String(card.record.tradeNo || ""))
                font.family: "monospace"
                font.bold: true
                color: WidgetPalette.onSurface
            }
            Label {
                objectName: "recordDate"
                text: "\u23F2 " + (card.record.createdAt ? PanelBlocks.orderDateText(card.record.createdAt) : "")
                color: WidgetPalette.onSurfaceVariant
                font.pixelSize: 12
            }
        }
        ColumnLayout {
            spacing: 2
            Label {
                objectName: "recordCommission"
                Layout.alignment: Qt.AlignRight
                text: "+" + card.currencySymbol + card.money(card.record.commission)
                color: card.green
                font.bold: true
            }
            Label {
                objectName: "recordOrderAmount"
                Layout.alignment: Qt.AlignRight
                text: L10n.message("panelOrderAmountPrefix") + " " + card.currencySymbol + card.money(card.record.orderAmount)
                color: WidgetPalette.onSurfaceVariant
                font.pixelSize: 12
            }
        }
    }
}
