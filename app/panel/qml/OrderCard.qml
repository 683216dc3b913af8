// One order of the history: short number, status pill, plan, period,
// amount and date; a tap copies the full number.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Rectangle {
    id: card
    property string shortTradeNo
    property string planName
    property string periodLabel
    property string amountText
    property bool free: false
    property string statusLabel
    property color statusColor: "#9CA3AF"
    property string dateText
    property var handler: null

    radius: 16
    color: WidgetPalette.surfaceContainer
    border.color: WidgetPalette.outlineVariant
    implicitHeight: column.implicitHeight + 28
    MouseArea { anchors.fill: parent; onClicked: if (typeof card.handler === "function") card.handler() }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 8
        RowLayout {
            Label { text: "\u{1F9FE}" }
            Label { Layout.fillWidth: true; text: card.shortTradeNo; font.family: "monospace"; font.bold: true }
            Rectangle {
                radius: 10
                color: Qt.rgba(card.statusColor.r, card.statusColor.g, card.statusColor.b, 0.12)
                border.color: Qt.rgba(card.statusColor.r, card.statusColor.g, card.statusColor.b, 0.3)
                implicitWidth: pill.implicitWidth + 16
                implicitHeight: pill.implicitHeight + 6
                Row {
                    id: pill
                    anchors.centerIn: parent
                    spacing: 4
                    Rectangle { width: 6; height: 6; radius: 3; color: card.statusColor; anchors.verticalCenter: parent.verticalCenter }
                    Label { text: card.statusLabel; color: card.statusColor; font.pixelSize: 12 }
                }
            }
        }
        RowLayout {
            Label {
                Layout.fillWidth: true
                text: card.planName
                textFormat: Text.PlainText
                maximumLineCount: 2
                elide: Text.ElideRight
                wrapMode: Text.Wrap
            }
            Rectangle {
                radius: 8
                color: WidgetPalette.surface
                implicitWidth: period.implicitWidth + 12
                implicitHeight: period.implicitHeight + 4
                Label { id: period; anchors.centerIn: parent; text: card.periodLabel; font.pixelSize: 12 }
            }
            Label { text: card.amountText; font.bold: true; color: card.free ? "#22C55E" : WidgetPalette.onSurface }
        }
        RowLayout {
            Label { Layout.fillWidth: true; text: "\u23F1 " + card.dateText; opacity: 0.7 }
            Label { text: "\u2398 " + L10n.message("panelClickToCopyOrderNum"); opacity: 0.5; font.pixelSize: 12 }
        }
    }
}
