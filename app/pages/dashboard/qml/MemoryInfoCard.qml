// Memory in use by the app and the core; a press asks the core to collect
// garbage. Its creation starts the memory figure's refresh.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets

CardFrame {
    id: card
    property var cards
    glyph: "\u25A3"
    titleKey: "memoryInfo"
    pressable: true
    onPressed: if (cards) cards.forceGc()
    onCardsChanged: if (cards) cards.startMemory()
    Row {
        anchors.bottom: parent.bottom
        spacing: 8
        Label {
            objectName: "memoryValue"
            text: card.cards ? card.cards.memoryValue : ""
            font.family: AppTheme.bodyMedium.family
            font.pixelSize: AppTheme.bodyMedium.pixelSize + 1
            opacity: 0.8
        }
        Label {
            objectName: "memoryUnit"
            text: card.cards ? card.cards.memoryUnit : ""
            font.family: AppTheme.bodyMedium.family
            font.pixelSize: AppTheme.bodyMedium.pixelSize + 1
            opacity: 0.8
        }
    }
}
