// The language tiles, two a row (a last row with one tile keeps an empty
// second cell); the stored locale's tile ("Auto" when none) is selected,
// a tap stores its code and the app switches its language.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

GridLayout {
    id: grid
    objectName: "languageGrid"
    required property var model
    columns: 2
    columnSpacing: 12
    rowSpacing: 12

    Repeater {
        model: grid.model.languages
        delegate: Rectangle {
            id: tile
            required property string code
            required property string flag
            required property string name
            required property bool selected
            objectName: "language_" + (code.length > 0 ? code : "auto")
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            implicitHeight: 48
            radius: 12
            color: Material.background
            border.width: selected ? 2 : 1.5
            border.color: selected ? Material.accent : Qt.rgba(0.5, 0.5, 0.5, 0.3)
            Row {
                anchors.centerIn: parent
                spacing: 8
                Label { text: tile.flag; font.pixelSize: 18 }
                Label {
                    text: tile.name
                    font.weight: tile.selected ? Font.Bold : Font.Medium
                    color: tile.selected ? Material.accent : Material.foreground
                }
            }
            MouseArea {
                anchors.fill: parent
                onClicked: grid.model.chooseLocale(tile.code)
            }
        }
    }
}
