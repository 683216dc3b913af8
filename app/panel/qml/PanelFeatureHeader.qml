// The header of the panel's feature pages: a square back button, the
// centred bold title, and an optional square button at the end (an empty
// space of the same width without one, so the title stays centred).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.Widgets

RowLayout {
    id: header
    property string title
    property int titleLines: 1
    property var onBack: null
    // The end button: glyph, colour and handler; no glyph: none.
    property string endGlyph
    property color endColor: WidgetPalette.onSurface
    property var endHandler: null
    property string endObjectName: "headerEnd"

    spacing: 12
    SquareIconButton {
        objectName: "headerBack"
        glyph: "\u2190"
        handler: header.onBack
    }
    Label {
        objectName: "headerTitle"
        Layout.fillWidth: true
        text: header.title
        font.bold: true
        font.pixelSize: 18
        color: WidgetPalette.onSurface
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        maximumLineCount: header.titleLines
        elide: Text.ElideRight
        textFormat: Text.PlainText
    }
    Item {
        implicitWidth: 40
        implicitHeight: 40
        SquareIconButton {
            objectName: header.endObjectName
            anchors.fill: parent
            visible: header.endGlyph !== ""
            glyph: header.endGlyph
            iconColor: header.endColor
            handler: header.endHandler
        }
    }
}
