// Three rows with radio buttons: rule, global, direct.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.Widgets
import Tarvix.L10n

CardFrame {
    id: card
    property var cards
    glyph: "\u2942"
    titleKey: "outboundMode"
    Column {
        id: rows
        anchors.fill: parent
        readonly property real rowHeight: Math.min(height / 3, AppTheme.bodyMediumHeight + 16)
        Repeater {
            model: ["rule", "global", "direct"]
            RadioButton {
                required property string modelData
                objectName: "mode_" + modelData
                height: rows.rowHeight
                padding: 0
                text: L10n.message(modelData)
                font: AppTheme.bodyMedium
                checked: card.cards ? card.cards.mode === modelData : false
                onToggled: if (checked && card.cards) card.cards.changeMode(modelData)
            }
        }
    }
}
