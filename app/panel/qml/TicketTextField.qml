// The rounded field of the new-ticket form: a light border, a translucent
// fill, medium-weight text and a muted hint; several lines when asked.
import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

Rectangle {
    id: box
    property alias text: area.text
    property string hint
    property int minLines: 1
    property int maxLines: 1
    property bool dark: WidgetPalette.dark
    readonly property alias input: area
    readonly property real lineHeight: area.font.pixelSize * 1.4

    implicitHeight: Math.min(Math.max(area.implicitHeight, minLines * lineHeight + 24), maxLines * lineHeight + 24)
    radius: 14
    color: dark ? Qt.rgba(1, 1, 1, 0.10) : Qt.rgba(1, 1, 1, 0.72)
    border.width: 1.8
    border.color: Qt.rgba(WidgetPalette.outlineVariant.r, WidgetPalette.outlineVariant.g, WidgetPalette.outlineVariant.b, 0.6)
    clip: true

    ScrollView {
        anchors.fill: parent
        TextArea {
            id: area
            objectName: "ticketFieldInput"
            placeholderText: box.hint
            placeholderTextColor: WidgetPalette.onSurfaceVariant
            font.weight: Font.Medium
            wrapMode: box.maxLines > 1 ? TextEdit.Wrap : TextEdit.NoWrap
            textFormat: TextEdit.PlainText
            background: null
            padding: 12
            // One line: Enter does not break it.
            Keys.onReturnPressed: function (event) { event.accepted = box.maxLines === 1 }
        }
    }
}
