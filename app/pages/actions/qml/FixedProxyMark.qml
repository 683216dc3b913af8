// A proxy card's selection mark: a small filled circle while the group's
// selected proxy is this card's proxy, nothing otherwise.
import QtQuick
import Tarvix.Widgets

Rectangle {
    // The group's selected proxy name (none: undefined or "").
    property string selectedName
    property string proxyName
    readonly property bool marked: selectedName !== "" && selectedName === proxyName

    visible: marked
    implicitWidth: marked ? 6 : 0
    implicitHeight: marked ? 6 : 0
    radius: width / 2
    color: WidgetPalette.primary
}
