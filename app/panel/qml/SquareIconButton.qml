// The panel pages' square header button: a bordered tile in the
// background colour holding the icon in the icon colour.
import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

AbstractButton {
    id: button
    property string glyph
    property color iconColor: WidgetPalette.onSurface
    property color backgroundColor: WidgetPalette.surfaceContainer
    property color borderColor: WidgetPalette.outlineVariant
    property var handler: null

    implicitWidth: 40
    implicitHeight: 40
    onClicked: if (typeof handler === "function") handler()

    background: Rectangle {
        radius: 12
        color: button.backgroundColor
        border.width: 1
        border.color: button.borderColor
        opacity: button.pressed ? 0.8 : 1
    }
    contentItem: Label {
        objectName: "squareIcon"
        text: button.glyph
        font.pixelSize: 20
        color: button.iconColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
