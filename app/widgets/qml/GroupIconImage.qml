import QtQuick
import Tarvix.Widgets

// A proxy group's icon in a size x size box: empty text, a data URL or a
// link through the app's image file cache.
GroupIconView {
    property real size: 24
    width: size
    height: size
    implicitWidth: size
    implicitHeight: size
    placeholderColor: WidgetPalette.onSurfaceVariant
}
