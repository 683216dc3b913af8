// The purchase question: true only for "Confirm"; a tap outside is false.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Rectangle {
    id: dialog
    objectName: "purchaseConfirm"
    property string message
    signal answered(bool confirmed)

    color: Qt.rgba(0, 0, 0, 0.45)
    MouseArea { anchors.fill: parent; onClicked: dialog.answered(false) }
    Rectangle {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 400)
        height: column.implicitHeight + 40
        radius: 20
        color: WidgetPalette.dark ? "#1C1C28" : "white"
        MouseArea { anchors.fill: parent }
        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 20
            spacing: 16
            RowLayout {
                Label { text: "?"; font.bold: true; color: WidgetPalette.primary; font.pixelSize: 20 }
                Label { text: L10n.message("panelPurchaseConfirmTitle"); font.bold: true; font.pixelSize: 18 }
            }
            Label { Layout.fillWidth: true; text: dialog.message; wrapMode: Text.Wrap; textFormat: Text.PlainText }
            RowLayout {
                spacing: 12
                Button { objectName: "confirmCancel"; Layout.fillWidth: true; flat: true; text: L10n.message("cancel"); onClicked: dialog.answered(false) }
                Button { objectName: "confirmOk"; Layout.fillWidth: true; highlighted: true; text: L10n.message("confirm"); onClicked: dialog.answered(true) }
            }
        }
    }
}
