// "Withdraw": a method chosen among the panel's and the account to pay
// to; the sheet closes when the panel took the request.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Panel

Item {
    id: sheet
    objectName: "withdrawSheet"
    property ReferralState referral
    // Taken when the sheet opens.
    property var methods: []
    property string selectedMethod: methods.length > 0 ? methods[0] : ""
    property bool submitting: false
    readonly property alias accountField: account

    implicitHeight: column.implicitHeight + 40

    function choose(method) {
        if (!submitting)
            selectedMethod = method
    }
    function confirm() {
        if (submitting || !referral)
            return
        if (referral.withdraw(selectedMethod, account.text))
            submitting = true
    }
    Connections {
        target: sheet.referral
        function onWithdrawEnded(success) {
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
        Label { text: L10n.message("panelWithdraw"); font.bold: true; font.pixelSize: 18; color: WidgetPalette.onSurface }
        Label {
            visible: sheet.methods.length > 0
            text: L10n.message("panelWithdrawMethod")
            color: WidgetPalette.onSurfaceVariant
        }
        Flow {
            Layout.fillWidth: true
            visible: sheet.methods.length > 0
            spacing: 8
            Repeater {
                model: sheet.methods
                delegate: AbstractButton {
                    id: chip
                    required property string modelData
                    required property int index
                    readonly property bool selected: sheet.selectedMethod === modelData
                    objectName: "methodChip" + index
                    implicitWidth: methodText.implicitWidth + 28
                    implicitHeight: 36
                    onClicked: sheet.choose(modelData)
                    background: Rectangle {
                        radius: 10
                        color: chip.selected ? Qt.rgba(WidgetPalette.primary.r, WidgetPalette.primary.g, WidgetPalette.primary.b, 0.14) : "transparent"
                        border.width: chip.selected ? 2 : 1.5
                        border.color: chip.selected ? WidgetPalette.primary : WidgetPalette.outlineVariant
                        Behavior on color { ColorAnimation { duration: 180 } }
                    }
                    contentItem: Label {
                        id: methodText
                        text: chip.modelData
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: chip.selected ? WidgetPalette.primary : WidgetPalette.onSurface
                    }
                }
            }
        }
        PanelTextField {
            id: account
            objectName: "withdrawAccount"
            Layout.fillWidth: true
            hint: L10n.message("panelWithdrawAccountHint")
            enabled: !sheet.submitting
        }
        Button {
            objectName: "withdrawConfirm"
            Layout.fillWidth: true
            enabled: !sheet.submitting
            text: sheet.submitting ? "" : L10n.message("panelWithdrawConfirm")
            highlighted: true
            onClicked: sheet.confirm()
            BusyIndicator { anchors.centerIn: parent; visible: sheet.submitting; running: visible; implicitWidth: 24; implicitHeight: 24 }
        }
    }
}
