// "Transfer to Balance": an amount checked against the commission that was
// available when the sheet opened; the sheet closes on success.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel

Item {
    id: sheet
    objectName: "transferSheet"
    property ReferralState referral
    // Taken when the sheet opens; later reloads do not change them.
    property real available: 0
    property string currencySymbol: "¥"
    property bool submitting: false
    readonly property alias amountField: amount

    implicitHeight: column.implicitHeight + 40

    function confirm() {
        if (submitting || !referral)
            return
        if (referral.transfer(amount.text, available))
            submitting = true
    }
    Connections {
        target: sheet.referral
        function onTransferEnded(success) {
            sheet.submitting = false
            // Its own route goes, also under a toast shown over it.
            const route = success ? Routes.routeOf(sheet) : null
            if (route)
                route.navigator.remove(route, true)
        }
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 14
        Rectangle { Layout.alignment: Qt.AlignHCenter; implicitWidth: 36; implicitHeight: 4; radius: 2; color: WidgetPalette.outlineVariant }
        Label { text: L10n.message("panelTransfer"); font.bold: true; font.pixelSize: 18; color: WidgetPalette.onSurface }
        Label {
            objectName: "transferAvailable"
            text: L10n.message("panelAvailableBalance") + ": " + sheet.currencySymbol + Number(sheet.available).toFixed(2)
            color: WidgetPalette.onSurfaceVariant
        }
        PanelTextField {
            id: amount
            objectName: "transferAmount"
            Layout.fillWidth: true
            hint: L10n.message("panelTransferAmountHint")
            prefix: sheet.currencySymbol + " "
            inputMethodHints: Qt.ImhFormattedNumbersOnly
            enabled: !sheet.submitting
        }
        Button {
            objectName: "transferConfirm"
            Layout.fillWidth: true
            enabled: !sheet.submitting
            text: sheet.submitting ? "" : L10n.message("panelTransferConfirm")
            highlighted: true
            onClicked: sheet.confirm()
            BusyIndicator { anchors.centerIn: parent; visible: sheet.submitting; running: visible; implicitWidth: 24; implicitHeight: 24 }
        }
    }
}
