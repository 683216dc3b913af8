// The preset colours as pills, wrapped over as many lines as needed; the
// selected one has a white border and a check mark; a tap stores it.
import QtQuick
import QtQuick.Controls.Material

Flow {
    id: flow
    objectName: "themeSwatches"
    required property var model
    spacing: 8

    Repeater {
        model: flow.model.swatches
        delegate: Rectangle {
            id: pill
            required property string name
            required property color swatchColor
            required property var argb
            required property bool selected
            objectName: "swatch_" + name
            width: label.implicitWidth + 28
            height: 32
            radius: 16
            color: swatchColor
            border.width: selected ? 2 : 0
            border.color: "white"
            Behavior on border.width { NumberAnimation { duration: 200 } }
            Label {
                id: label
                anchors.centerIn: parent
                text: pill.name + (pill.selected ? " \u2713" : "")
                color: "white"
                font.weight: Font.Medium
            }
            MouseArea {
                anchors.fill: parent
                onClicked: flow.model.choosePrimaryColor(pill.argb)
            }
        }
    }
}
