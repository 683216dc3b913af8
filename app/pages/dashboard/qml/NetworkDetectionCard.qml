// The public address and its country flag: the address, else a progress
// indicator while loading, else "timeout".
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.Widgets
import Tarvix.L10n

CardFrame {
    id: card
    property var cards
    readonly property string state: cards ? cards.detectionState : "loading"
    ColumnLayout {
        anchors.fill: parent
        RowLayout {
            Layout.fillWidth: true
            spacing: 0
            EmojiText {
                visible: card.state === "address"
                text: card.cards ? card.cards.detectionFlag : ""
            }
            Label { visible: card.state !== "address"; text: "\u25CE"; color: AppTheme.primary; font.pixelSize: 18 }
            Item { width: 8; height: 1 }
            Label {
                Layout.fillWidth: true
                text: L10n.message("networkDetection")
                font: AppTheme.titleMedium
                opacity: 0.8
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Item { width: 2; height: 1 }
            ToolButton {
                objectName: "detectionInfo"
                implicitWidth: 32
                implicitHeight: 32
                padding: 0
                contentItem: Item {
                    Rectangle {
                        anchors.centerIn: parent
                        width: 18
                        height: 18
                        radius: 9
                        color: "transparent"
                        border.width: 1.5
                        border.color: WidgetPalette.onSurfaceVariant
                        Text {
                            anchors.centerIn: parent
                            text: "i"
                            font.bold: true
                            font.pixelSize: 12
                            color: WidgetPalette.onSurfaceVariant
                        }
                    }
                }
                onClicked: Routes.showMessageDialog(L10n.message("detectionTip"), L10n.message("tip"), false)
            }
        }
        Item { Layout.fillHeight: true }
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: AppTheme.bodyMediumHeight + 2
            Label {
                objectName: "detectionValue"
                visible: card.state !== "loading"
                text: card.state === "address" ? card.cards.detectionIp : "timeout"
                color: card.state === "address" ? WidgetPalette.onSurface : "#F44336"
                font.family: AppTheme.bodyMedium.family
                font.pixelSize: AppTheme.bodyMedium.pixelSize + 1
            }
            BusyIndicator {
                visible: card.state === "loading"
                width: parent.height
                height: parent.height
            }
        }
    }
}
