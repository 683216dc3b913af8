// The floating bar: a rounded translucent box, its items spread evenly;
// tapping an item switches to its page.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Shell

Item {
    id: bar
    objectName: "navigationBar"
    required property HomeNavigation navigation
    readonly property bool dark: Material.theme === Material.Dark
    readonly property color primary: Material.accent
    readonly property color muted: Qt.rgba(Material.foreground.r, Material.foreground.g, Material.foreground.b, 0.6)
    implicitHeight: box.implicitHeight + 8 + 24

    // Shadow: black at 15 %, 12 down, soft.
    Rectangle {
        x: box.x - 4
        y: box.y + 12 - 4
        width: box.width + 8
        height: box.height + 8
        radius: 36
        color: Qt.rgba(0, 0, 0, 0.15)
        opacity: 0.6
    }

    Rectangle {
        id: box
        objectName: "navigationBox"
        x: 120
        y: 8
        width: bar.width - 240
        implicitHeight: itemsRow.implicitHeight + 12
        height: implicitHeight
        radius: 32
        clip: true
        color: bar.dark ? Qt.rgba(0, 0, 0, 0.30) : Qt.rgba(1, 1, 1, 0.45)
        border.width: 1.5
        border.color: bar.dark ? Qt.rgba(1, 1, 1, 0.15) : "white"

        RowLayout {
            id: itemsRow
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            anchors.topMargin: 6
            anchors.bottomMargin: 6
            spacing: 0

            Repeater {
                model: bar.navigation.items
                delegate: Item {
                    id: entry
                    required property var modelData
                    required property int index
                    objectName: "navItem_" + modelData.label
                    readonly property bool selected: index === bar.navigation.currentIndex
                    readonly property color tint: selected ? bar.primary : bar.muted
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    implicitHeight: column.implicitHeight

                    Column {
                        id: column
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 2

                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 40
                            height: 40
                            radius: 20
                            color: entry.selected ? bar.primary : "transparent"

                            NavigationIcon {
                                anchors.centerIn: parent
                                name: entry.modelData.icon
                                ellipsis: entry.modelData.ellipsis
                                color: entry.selected ? "white" : entry.tint
                            }
                        }
                        Label {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: L10n.message(entry.modelData.textKey)
                            font.pixelSize: 12
                            font.weight: entry.selected ? 600 : 500
                            color: entry.tint
                        }
                    }

                    MouseArea {
                        anchors.fill: parent
                        onClicked: bar.navigation.select(entry.modelData.label)
                    }
                }
            }
        }
    }
}
