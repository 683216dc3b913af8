// "Place Order" for one plan: the period chips, the coupon, the payment
// methods with their Pay buttons, the purchase question and the order
// sheet over everything. The purchase itself is PlanPurchase.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Panel
import Tarvix.Widgets

Page {
    id: page
    objectName: "purchasePage"
    property var planRecord: ({})
    property var close: null
    // The purchase is done: back to the first screen.
    property var done: null
    property alias purchase: flow
    property string question: ""

    PlanPurchase {
        id: flow
        onToast: function (message, type) { PanelToast.showPanelToast(page, message, type) }
        onFinished: if (typeof page.done === "function") page.done(); else PanelRoutes.popToFirst()
    }
    Component.onCompleted: {
        flow.plan = planRecord
        flow.start()
    }

    function pay(row) {
        flow.choosePayment(row)
        const q = flow.purchaseQuestion()
        if (q === "") {
            flow.placeOrder()
        } else {
            page.question = q
        }
    }

    Material.accent: WidgetPalette.primary
    background: Rectangle { color: WidgetPalette.surface }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            SquareIconButton { objectName: "purchaseBack"; glyph: "\u2190"; handler: function () { if (typeof page.close === "function") page.close(); else Routes.popIfCurrent(page, true) } }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: L10n.message("panelPlaceOrder")
                font.pixelSize: 20
                font.bold: true
            }
            Item { width: 40 }
        }
        Flickable {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: content.implicitHeight + 32
            clip: true
            ColumnLayout {
                id: content
                x: 24
                width: parent.width - 48
                spacing: 16
                Label {
                    text: L10n.panelSelectedPlan(flow.planName !== "" ? flow.planName : L10n.message("panelSubscriptionPlan"))
                    textFormat: Text.PlainText
                    opacity: 0.7
                }
                Label {
                    objectName: "noPeriods"
                    visible: periodRepeater.count === 0
                    text: L10n.message("panelNoAvailablePeriods")
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 12
                    Repeater {
                        id: periodRepeater
                        model: flow.periods
                        delegate: Rectangle {
                            id: chip
                            required property string key
                            required property string label
                            required property string priceText
                            required property bool selected
                            objectName: "period_" + key
                            width: 140
                            height: 70
                            radius: 14
                            color: selected ? WidgetPalette.primary : WidgetPalette.surfaceContainer
                            border.width: 1
                            border.color: selected ? WidgetPalette.primary : WidgetPalette.outlineVariant
                            Behavior on color { ColorAnimation { duration: 180 } }
                            Column {
                                anchors.centerIn: parent
                                Label { anchors.horizontalCenter: parent.horizontalCenter; text: chip.label; color: chip.selected ? "white" : WidgetPalette.onSurface }
                                Label { anchors.horizontalCenter: parent.horizontalCenter; text: chip.priceText; font.bold: true; color: chip.selected ? "white" : WidgetPalette.onSurface }
                            }
                            MouseArea { anchors.fill: parent; onClicked: flow.selectPeriod(chip.key) }
                        }
                    }
                }
                Label { text: L10n.message("panelHaveCoupon"); font.bold: true }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    PanelTextField {
                        id: couponField
                        objectName: "couponField"
                        Layout.fillWidth: true
                        hint: L10n.message("panelEnterCouponHint")
                        onTextChanged: flow.couponInput = text
                        Connections {
                            target: couponField.input
                            function onAccepted() { if (!flow.checkingCoupon) flow.applyCoupon() }
                        }
                        Connections {
                            target: flow
                            function onChanged() { if (couponField.text !== flow.couponInput) couponField.text = flow.couponInput }
                        }
                    }
                    Button {
                        objectName: "couponApply"
                        Layout.preferredHeight: 50
                        highlighted: true
                        text: flow.checkingCoupon ? "" : L10n.message("panelApply")
                        BusyIndicator { anchors.centerIn: parent; visible: flow.checkingCoupon; running: visible; width: 22; height: 22 }
                        onClicked: if (!flow.checkingCoupon) flow.applyCoupon()
                    }
                }
                RowLayout {
                    visible: !flow.hasDiscount
                    Label { text: "*"; color: WidgetPalette.primary; font.bold: true }
                    Label { text: L10n.message("panelDeductBalanceDefault"); opacity: 0.7 }
                }
                Rectangle {
                    objectName: "couponBanner"
                    visible: implicitHeight > 0
                    clip: true
                    Layout.fillWidth: true
                    implicitHeight: flow.hasDiscount ? 44 : 0
                    Behavior on implicitHeight { NumberAnimation { duration: 250 } }
                    radius: 12
                    color: Qt.rgba(0x22 / 255, 0xC5 / 255, 0x5E / 255, 0.15)
                    border.color: "#22C55E"
                    RowLayout {
                        anchors.fill: parent
                        anchors.margins: 10
                        Label { text: "%"; color: "#22C55E"; font.bold: true }
                        Label { Layout.fillWidth: true; text: L10n.panelCouponSaved(flow.discountText); color: "#22C55E" }
                        Label {
                            text: "\u2715"; color: "#22C55E"
                            MouseArea { anchors.fill: parent; onClicked: flow.clearCoupon() }
                        }
                    }
                }
                BusyIndicator { Layout.alignment: Qt.AlignHCenter; visible: flow.loadingMethods; running: visible }
                Label {
                    objectName: "noMethods"
                    visible: !flow.loadingMethods && methodList.count === 0
                    text: L10n.message("panelNoAvailablePayments")
                }
                Rectangle {
                    visible: !flow.loadingMethods && methodList.count > 0
                    Layout.fillWidth: true
                    implicitHeight: Math.min(260, methodList.contentHeight + 2)
                    radius: 14
                    color: "transparent"
                    border.color: WidgetPalette.outlineVariant
                    ListView {
                        id: methodList
                        anchors.fill: parent
                        anchors.margins: 1
                        clip: true
                        model: flow.methods
                        delegate: Item {
                            id: row
                            required property int index
                            required property string name
                            required property string feeText
                            objectName: "method_" + index
                            width: ListView.view.width
                            height: 64
                            RowLayout {
                                anchors.fill: parent
                                anchors.margins: 12
                                spacing: 12
                                Rectangle {
                                    width: 28; height: 28; radius: 8; color: "#1DB954"
                                    Label { anchors.centerIn: parent; text: "\u2713"; color: "white" }
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    Label { Layout.fillWidth: true; text: row.name; textFormat: Text.PlainText; font.bold: true; elide: Text.ElideRight }
                                    Label { Layout.fillWidth: true; text: "\u2022 " + row.feeText; textFormat: Text.PlainText; opacity: 0.7; font.pixelSize: 12; elide: Text.ElideRight }
                                }
                                Button {
                                    objectName: "methodPay"
                                    highlighted: true
                                    text: flow.placingOrder && flow.selectedMethod === row.index ? "" : L10n.message("panelPay")
                                    BusyIndicator {
                                        anchors.centerIn: parent; width: 20; height: 20
                                        visible: flow.placingOrder && flow.selectedMethod === row.index; running: visible
                                    }
                                    onClicked: page.pay(row.index)
                                }
                            }
                            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: WidgetPalette.outlineVariant; visible: row.index < methodList.count - 1 }
                        }
                    }
                }
            }
        }
    }

    Loader {
        anchors.fill: parent
        active: flow.sheetShown
        sourceComponent: OrderConfirmPage {
            figures: flow.sheet
            checkingOut: flow.checkingOut
            checkingPayment: flow.checkingPayment
            payLater: function () { flow.payLater() }
            pay: function () { flow.checkout() }
            paymentCompleted: function () { flow.checkTrade() }
        }
    }
    Loader {
        anchors.fill: parent
        active: page.question !== ""
        sourceComponent: PurchaseConfirmDialog {
            message: page.question
            onAnswered: function (confirmed) {
                page.question = ""
                if (confirmed) flow.placeOrder()
            }
        }
    }
}
