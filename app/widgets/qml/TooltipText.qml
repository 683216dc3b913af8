import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

// A one-line text that, when cut, offers its full text on a long press
// (and only then). A tap passes on to what lies beneath, such as a card.
Label {
    id: label

    maximumLineCount: 1
    elide: Text.ElideRight
    // Measured as the cards measure, at unlimited width.
    readonly property bool cut: CardStyle.textIsCut(text, font, maximumLineCount, width)
    readonly property alias tooltipShown: tip.visible

    ToolTip {
        id: tip
        text: label.text
        // Leaves a while after the finger does, so it can be read.
        timeout: area.pressed ? -1 : 1500
    }
    MouseArea {
        id: area
        objectName: "tooltipArea"
        anchors.fill: parent
        enabled: label.cut
        propagateComposedEvents: true
        onClicked: function (mouse) { mouse.accepted = false }
        onPressAndHold: tip.open()
    }
    onCutChanged: if (!cut) tip.close()
}
