// A small pill: the icon (when given) and the text, both in the colour,
// on the background colour. The delay tests show "-", "Timeout", "…ms" or
// "Testing" with a sync icon.
import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

Rectangle {
    id: badge
    property string text
    property color textColor: WidgetPalette.onSurfaceVariant
    property color backgroundColor: WidgetPalette.surfaceContainerHigh
    property string glyph

    implicitWidth: row.implicitWidth + 16
    implicitHeight: 22
    radius: height / 2
    color: backgroundColor

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Label {
            objectName: "badgeIcon"
            visible: badge.glyph !== ""
            text: badge.glyph
            color: badge.textColor
            font.pixelSize: 12
        }
        Label {
            objectName: "badgeText"
            text: badge.text
            color: badge.textColor
            font.pixelSize: 12
            font.bold: true
        }
    }
}
