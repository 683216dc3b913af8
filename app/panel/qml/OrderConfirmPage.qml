// The order sheet over the purchase page: what the order costs with the
// chosen method, and pay, payment completed, pay later. It keeps nothing:
// the purchase page hands it the figures, the flags and the actions.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Rectangle {
    id: sheet
    objectName: "orderConfirm"
    // PlanPurchase.sheet: planName, periodLabel, methodName, original,
    // showDiscount/discount, showDeduction/deduction, showFee/fee, free,
    // payable, payLabel.
    property var figures: ({})
    property bool checkingOut: false
    property bool checkingPayment: false
    property var payLater: null
    property var pay: null
    property var paymentCompleted: null

    color: Qt.rgba(0, 0, 0, 0.45)
    // Taps outside the card do nothing.
    MouseArea { anchors.fill: parent; onClicked: {} }
    opacity: 0
    Component.onCompleted: opacity = 1
    Behavior on opacity { NumberAnimation { duration: 320 } }

    component PriceRow: RowLayout {
        property string label
        property string value
        property color valueColor: WidgetPalette.onSurface
        Layout.fillWidth: true
        Label { text: parent.label; opacity: 0.7; Layout.fillWidth: true }
        Label { text: parent.value; color: parent.valueColor; font.weight: Font.DemiBold }
    }

    Rectangle {
        id: card
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 440)
        height: body.implicitHeight + 40
        radius: 24
        color: WidgetPalette.surfaceContainer
        scale: sheet.opacity * 0.05 + 0.95
        ColumnLayout {
            id: body
            anchors.fill: parent
            anchors.margins: 20
            spacing: 12
            RowLayout {
                spacing: 12
                Rectangle {
                    width: 44; height: 44; radius: 12; color: WidgetPalette.primary
                    Label { anchors.centerIn: parent; text: "\u{1F9FE}"; font.pixelSize: 20 }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: L10n.message("panelConfirmOrder"); font.bold: true; font.pixelSize: 18 }
                    Label {
                        Layout.fillWidth: true
                        text: (sheet.figures.planName || "") + " \u00b7 " + (sheet.figures.periodLabel || "")
                        textFormat: Text.PlainText
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        wrapMode: Text.Wrap
                        opacity: 0.7
                    }
                }
                ColumnLayout {
                    spacing: 2
                    Label {
                        objectName: "sheetPayable"
                        Layout.alignment: Qt.AlignRight
                        text: sheet.figures.payable || ""
                        font.pixelSize: 24
                        font.weight: Font.Black
                        color: WidgetPalette.primary
                    }
                    Label { Layout.alignment: Qt.AlignRight; text: L10n.message("panelStatusPending"); opacity: 0.7 }
                }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: WidgetPalette.outlineVariant }
            PriceRow { objectName: "rowMethod"; label: L10n.message("panelRowPaymentMethod"); value: sheet.figures.methodName || "" }
            PriceRow { objectName: "rowOriginal"; label: L10n.message("panelRowOriginalPrice"); value: sheet.figures.original || "" }
            PriceRow {
                objectName: "rowDiscount"
                visible: sheet.figures.showDiscount === true
                label: L10n.message("panelRowDiscount"); value: sheet.figures.discount || ""; valueColor: "#22C55E"
            }
            PriceRow {
                objectName: "rowDeduction"
                visible: sheet.figures.showDeduction === true
                label: L10n.message("panelRowAccountDeduction"); value: sheet.figures.deduction || ""; valueColor: "#22C55E"
            }
            PriceRow {
                objectName: "rowFee"
                visible: sheet.figures.showFee === true
                label: L10n.message("panelRowPaymentFee"); value: sheet.figures.fee || ""; valueColor: WidgetPalette.error
            }
            Button {
                objectName: "payButton"
                Layout.fillWidth: true
                Layout.preferredHeight: 52
                highlighted: true
                enabled: !sheet.checkingOut
                text: sheet.checkingOut ? "" : "\u2197 " + (sheet.figures.payLabel || "")
                BusyIndicator { anchors.centerIn: parent; visible: sheet.checkingOut; running: visible; height: 28; width: 28 }
                onClicked: if (!sheet.checkingOut && typeof sheet.pay === "function") sheet.pay()
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Button {
                    objectName: "paidButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    flat: true
                    enabled: !sheet.checkingOut && !sheet.checkingPayment
                    text: sheet.checkingPayment ? "" : L10n.message("panelPaidCompleted")
                    Material.foreground: WidgetPalette.primary
                    BusyIndicator { anchors.centerIn: parent; visible: sheet.checkingPayment; running: visible; height: 24; width: 24 }
                    onClicked: if (typeof sheet.paymentCompleted === "function") sheet.paymentCompleted()
                }
                Button {
                    objectName: "laterButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    flat: true
                    enabled: !sheet.checkingOut
                    text: L10n.message("panelPayLater")
                    onClicked: if (typeof sheet.payLater === "function") sheet.payLater()
                }
            }
        }
    }
}
