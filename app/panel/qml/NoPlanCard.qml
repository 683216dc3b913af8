// The account without a plan: a rocket, the two texts and "Buy Now".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Rectangle {
    id: card
    objectName: "noPlanCard"
    property color cardColour: WidgetPalette.surfaceContainer
    property color borderColour: WidgetPalette.outlineVariant
    property color textColour: WidgetPalette.onSurface
    property color secondaryColour: WidgetPalette.onSurfaceVariant
    property color accent: WidgetPalette.primary
    property var buyHandler: null

    implicitHeight: column.implicitHeight + 40
    radius: 20
    color: cardColour
    border.width: 1.5
    border.color: borderColour

    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: card.width - 40
        spacing: 10
        Label { Layout.alignment: Qt.AlignHCenter; text: "\uD83D\uDE80"; font.pixelSize: 36; color: card.accent }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: L10n.message("panelNoPlan")
            font.pixelSize: 18
            font.bold: true
            color: card.textColour
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: L10n.message("panelNoPlanDesc")
            color: card.secondaryColour
        }
        Button {
            objectName: "buyNowButton"
            Layout.fillWidth: true
            highlighted: true
            text: L10n.message("panelBuyNow")
            onClicked: if (typeof card.buyHandler === "function") card.buyHandler()
        }
    }
}
