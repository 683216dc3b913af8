// A chevron of the order history's pages: greyed and inert when disabled.
import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

AbstractButton {
    id: button
    property string glyph
    property var handler: null
    implicitWidth: 32
    implicitHeight: 32
    onClicked: if (enabled && typeof handler === "function") handler()
    background: Rectangle { radius: 8; color: WidgetPalette.surfaceContainer; opacity: button.enabled ? 1 : 0.4 }
    contentItem: Label {
        text: button.glyph
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: button.enabled ? WidgetPalette.primary : WidgetPalette.outlineVariant
    }
}
