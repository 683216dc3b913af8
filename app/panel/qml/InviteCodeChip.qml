// One invite code in a rounded outline; the selected one is tinted, bold,
// with a check mark, and springs up when it becomes selected. A tap
// selects it, a double tap copies it.
import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

AbstractButton {
    id: chip
    property string code
    property bool selected: false
    property var onSelect: null
    property var onCopy: null

    implicitWidth: row.implicitWidth + 28
    implicitHeight: 38
    onClicked: if (typeof onSelect === "function") onSelect(code)
    onDoubleClicked: if (typeof onCopy === "function") onCopy(code)
    onSelectedChanged: if (selected) spring.restart()

    NumberAnimation {
        id: spring
        target: chip
        property: "scale"
        from: 0.92
        to: 1
        duration: 250
        easing.type: Easing.OutElastic
        easing.period: 0.4
    }
    background: Rectangle {
        radius: 12
        color: chip.selected ? Qt.rgba(WidgetPalette.primary.r, WidgetPalette.primary.g, WidgetPalette.primary.b, 0.14)
                             : WidgetPalette.surface
        border.width: chip.selected ? 2 : 1.5
        border.color: chip.selected ? WidgetPalette.primary : WidgetPalette.outlineVariant
        Behavior on color { ColorAnimation { duration: 220; easing.type: Easing.OutCubic } }
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: chip.selected ? 6 : 0
            Behavior on spacing { NumberAnimation { duration: 180 } }
            Label {
                objectName: "codeCheck"
                text: "\u2713"
                color: WidgetPalette.primary
                font.bold: true
                width: chip.selected ? implicitWidth : 0
                opacity: chip.selected ? 1 : 0
                clip: true
                Behavior on opacity { NumberAnimation { duration: 180 } }
                Behavior on width { NumberAnimation { duration: 180 } }
            }
            Label {
                objectName: "codeText"
                text: chip.code
                font.family: "monospace"
                font.bold: chip.selected
                color: chip.selected ? WidgetPalette.primary : WidgetPalette.onSurface
            }
        }
    }
}
