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

    Item {
        id: area
        anchors.fill: parent
        Item {
            id: top
            width: parent.width
            height: Math.max(0, parent.height - totals.height - 8)
            TrafficRingChart {
                objectName: "usageRing"
                width: Math.min(top.height, top.width / 2)
                height: width
                anchors.verticalCenter: parent.verticalCenter
                duration: 300
                segments: card.cards ? [{ value: card.cards.totalUp + 1, colour: card.upColour },
                                        { value: card.cards.totalDown + 1, colour: card.downColour }] : []
            }
            Column {
                id: legend
                readonly property real ringWidth: Math.min(top.height, top.width / 2)
                readonly property real labelWidth: Math.max(upLabel.implicitWidth, downLabel.implicitWidth)
                x: ringWidth + 8
                anchors.verticalCenter: parent.verticalCenter
                visible: top.width - ringWidth - 8 >= labelWidth + 24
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
        }
        Column {
            id: totals
            anchors.bottom: parent.bottom
            width: parent.width
            spacing: 8
            Repeater {
                model: [{ arrow: "\u2191", up: true }, { arrow: "\u2193", up: false }]
                RowLayout {
                    required property var modelData
                    width: totals.width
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
}
