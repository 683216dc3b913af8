// The machine's local address: loading, "No network" or the address.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets
import Tarvix.L10n

CardFrame {
    id: card
    property var cards
    glyph: "\u2318"
    titleKey: "intranetIP"
    readonly property string state: cards ? cards.localIpState : "loading"
    BusyIndicator {
        visible: card.state === "loading"
        anchors.bottom: parent.bottom
        width: AppTheme.bodyMediumHeight + 8
        height: width
    }
    Label {
        objectName: "localIp"
        visible: card.state !== "loading"
        anchors.bottom: parent.bottom
        width: parent.width
        text: card.state === "none" ? L10n.message("noNetwork") : (card.cards ? card.cards.localIp : "")
        font: AppTheme.bodyMedium
        elide: Text.ElideRight
        maximumLineCount: 1
    }
}
