// The newest speed sample and the line chart of the recent ones.
import QtQuick
import QtQuick.Layouts
import Tarvix.Widgets

CardFrame {
    id: card
    property var cards
    glyph: "\u23F2"
    titleKey: "networkSpeed"
    trailing: cards ? cards.speedText : ""
    TrafficLineChart {
        objectName: "speedChart"
        anchors.fill: parent
        points: card.cards ? card.cards.speedPoints : []
        colour: AppTheme.primary
        duration: 0
    }
}
