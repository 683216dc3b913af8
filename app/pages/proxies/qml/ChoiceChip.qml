// A choice of the view settings: shown selected while its value is the
// field's.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets

Rectangle {
    id: chip
    property string label
    property bool selected: false
    signal chosen()

    implicitWidth: text.implicitWidth + 24
    implicitHeight: 32
    radius: 8
    color: selected ? Qt.rgba(WidgetPalette.primary.r, WidgetPalette.primary.g, WidgetPalette.primary.b, 0.18)
                    : "transparent"
    border.width: 1
    border.color: selected ? WidgetPalette.primary : WidgetPalette.outlineVariant
    Label {
        id: text
        anchors.centerIn: parent
        text: (chip.selected ? "\u2713 " : "") + chip.label
    }
    MouseArea {
        anchors.fill: parent
        onClicked: chip.chosen()
    }
}
