// The node list's empty state: a crossed-out cloud and two lines, centred.
import QtQuick
import QtQuick.Controls
import Tarvix.L10n
import Tarvix.Widgets

Column {
    id: placeholder
    objectName: "noNodesPlaceholder"
    property color titleColour: WidgetPalette.onSurface
    property color textColour: WidgetPalette.onSurfaceVariant
    spacing: 8
    Label {
        anchors.horizontalCenter: parent.horizontalCenter
        text: "\u2601"
        font.pixelSize: 48
        font.strikeout: true
        color: placeholder.textColour
    }
    Label {
        objectName: "noNodesTitle"
        anchors.horizontalCenter: parent.horizontalCenter
        text: L10n.message("panelNoNodes")
        font.weight: Font.DemiBold
        color: placeholder.titleColour
    }
    Label {
        objectName: "noNodesText"
        anchors.horizontalCenter: parent.horizontalCenter
        text: L10n.message("panelNoNodesDesc")
        color: placeholder.textColour
    }
}
