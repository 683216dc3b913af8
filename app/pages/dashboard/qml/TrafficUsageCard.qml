// The donut of the upload and download totals, its legend, the two totals.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.Widgets
import Tarvix.L10n

CardFrame {
    id: card
    property var cards
    glyph: "\u25D4"
    titleKey: "trafficUsage"
    readonly property color upColour: AppTheme.darken3PrimaryContainer
    readonly property color downColour: AppTheme.darken2SecondaryContainer

    ColumnLayout {
        anchors.fill: parent
        spacing: 8
        RowLayout {
            id: top
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 8
            TrafficRingChart {
                objectName: "usageRing"
                Layout.preferredWidth: Math.min(top.height, top.width)
                Layout.preferredHeight: Layout.preferredWidth
                duration: 300
                segments: card.cards ? [{ value: card.cards.totalUp + 1, colour: card.upColour },
                                        { value: card.cards.totalDown + 1, colour: card.downColour }] : []
            }
            Column {
                id: legend
                readonly property real labelWidth: Math.max(upLabel.implicitWidth, downLabel.implicitWidth)
                visible: top.width - Math.min(top.height, top.width) - 8 >= labelWidth + 24
                spacing: 4
                Row {
                    spacing: 4
                    Rectangle { width: 10; height: 10; radius: 3; color: card.upColour; anchors.verticalCenter: parent.verticalCenter }
                    Label { id: upLabel; text: L10n.message("upload"); font: AppTheme.bodySmall }
                }
                Row {
                    spacing: 4
                    Rectangle { width: 10; height: 10; radius: 3; color: card.downColour; anchors.verticalCenter: parent.verticalCenter }
                    Label { id: downLabel; text: L10n.message("download"); font: AppTheme.bodySmall }
                }
            }
            Item { Layout.fillWidth: true }
        }
        Repeater {
            model: [{ arrow: "\u2191", up: true }, { arrow: "\u2193", up: false }]
            RowLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: 8
                Label { text: modelData.arrow; color: modelData.up ? card.upColour : card.downColour; font: AppTheme.bodyMedium }
                Label {
                    objectName: modelData.up ? "uploadValue" : "downloadValue"
                    Layout.fillWidth: true
                    font: AppTheme.bodyMedium
                    text: card.cards ? (modelData.up ? card.cards.totalUpValue : card.cards.totalDownValue) : ""
                }
                Label {
                    font: AppTheme.bodyMedium
                    opacity: 0.6
                    text: card.cards ? (modelData.up ? card.cards.totalUpUnit : card.cards.totalDownUnit) : ""
                }
            }
        }
    }
}
