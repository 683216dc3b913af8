// The sliding three-way selector Rule / Global / Direct.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets
import Tarvix.L10n

CardFrame {
    id: card
    property var cards
    readonly property var modes: ["rule", "global", "direct"]
    readonly property int selected: cards ? modes.indexOf(cards.mode) : 0
    readonly property var thumbColours: [AppTheme.secondaryContainer, AppTheme.darken3PrimaryContainer,
                                         WidgetPalette.surfaceContainer]
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: WidgetPalette.surfaceContainerHigh
        Rectangle {
            objectName: "modeThumb"
            width: parent.width / 3
            height: parent.height
            radius: height / 2
            x: Math.max(0, card.selected) * width
            color: card.thumbColours[Math.max(0, card.selected)] || AppTheme.primary
            Behavior on x { NumberAnimation { duration: 200 } }
        }
        Row {
            anchors.fill: parent
            Repeater {
                model: card.modes
                Item {
                    required property string modelData
                    required property int index
                    objectName: "segment_" + modelData
                    width: parent.width / 3
                    height: parent.height
                    Text {
                        anchors.centerIn: parent
                        text: L10n.message(modelData)
                        font: AppTheme.bodyMedium
                        color: WidgetPalette.onSurface
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: if (card.cards) card.cards.changeMode(modelData)
                    }
                }
            }
        }
    }
}
