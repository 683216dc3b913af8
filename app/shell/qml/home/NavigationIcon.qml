// The bar's icons, drawn: no icon font is assumed. The ellipsis sits in a
// 26 x 26 outlined circle.
import QtQuick
import QtQuick.Controls.Material

Item {
    id: icon
    property string name
    property bool ellipsis: false
    property color color
    width: 24
    height: 24

    readonly property var glyphs: ({
        "power_settings_new_outlined": "\u2302",
        "all_inclusive": "\u221E",
        "space_dashboard": "\u25A6",
        "article": "\u2630",
        "folder": "\u25A4",
        "view_timeline": "\u2261",
        "ballot": "\u2637",
        "storage": "\u25A5",
        "adb": "\u2699"
    })

    Rectangle {
        visible: icon.ellipsis
        anchors.centerIn: parent
        width: 26
        height: 26
        radius: 13
        color: "transparent"
        border.width: 1.5
        border.color: icon.color
        Row {
            anchors.centerIn: parent
            spacing: 2.5
            Repeater {
                model: 3
                Rectangle { width: 3.5; height: 3.5; radius: 1.75; color: icon.color }
            }
        }
    }

    Label {
        visible: !icon.ellipsis
        anchors.centerIn: parent
        text: icon.glyphs[icon.name] || "\u25CF"
        color: icon.color
        font.pixelSize: 22
    }
}
