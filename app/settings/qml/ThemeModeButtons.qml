// Light, dark, system: three icon buttons in one group; the stored mode's
// button is drawn selected, a tap stores its mode.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets

Rectangle {
    id: group
    objectName: "themeModeButtons"
    required property var model
    readonly property var modes: [
        { mode: "light", glyph: "\u2600" },
        { mode: "dark", glyph: "\u263E" },
        { mode: "system", glyph: "\uD83D\uDCBB" }
    ]
    implicitWidth: row.implicitWidth + 8
    implicitHeight: row.implicitHeight + 8
    radius: height / 2
    color: Qt.rgba(Material.foreground.r, Material.foreground.g, Material.foreground.b, 0.06)

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Repeater {
            model: group.modes
            delegate: Rectangle {
                required property var modelData
                readonly property bool selected: group.model.themeMode === modelData.mode
                objectName: "themeMode_" + modelData.mode
                width: 40
                height: 32
                radius: 16
                color: selected ? Material.background : "transparent"
                border.width: selected ? 1 : 0
                border.color: Qt.rgba(0, 0, 0, 0.08)
                Behavior on color { ColorAnimation { duration: 200 } }
                Label {
                    anchors.centerIn: parent
                    text: modelData.glyph
                    font.pixelSize: 16
                    color: parent.selected ? Material.accent : Material.hintTextColor
                    Behavior on color { ColorAnimation { duration: 200 } }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: group.model.setThemeMode(modelData.mode)
                }
            }
        }
    }
}
