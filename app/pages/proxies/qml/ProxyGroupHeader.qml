// A group's header in the list: its icon as the view settings choose it
// ("none", "standard": in a tile of the secondary container colour, "icon":
// alone), its name, type and choice; locate and test while unfolded; the
// chevron folds it. The list's headers fade and grow in when they are made;
// the pinned one does not.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvix.Widgets

CommonCard {
    id: header
    objectName: "groupHeader_" + name
    property string name
    property string groupType
    property bool expanded: false
    property string selectedName
    property string icon
    property string iconStyle: "standard"
    property bool enterAnimated: true
    signal toggled()
    signal locate()
    signal test()

    type: "filled"
    pressable: true
    radius: 36
    animated: header.enterAnimated
    onPressed: header.toggled()

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 16
        Rectangle {
            objectName: "groupIconTile"
            visible: header.iconStyle === "standard"
            Layout.preferredWidth: Math.max(0, header.height - 24)
            Layout.preferredHeight: Layout.preferredWidth
            radius: 8
            color: Illustrations.secondaryContainer
            GroupIconImage {
                anchors.centerIn: parent
                size: parent.height - 12
                icon: header.icon
            }
        }
        GroupIconImage {
            objectName: "groupIconAlone"
            visible: header.iconStyle === "icon"
            size: Math.max(0, header.height - 24 - 8)
            icon: header.icon
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Label {
                objectName: "groupName"
                text: header.name
                font: AppTheme.titleMedium
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Label {
                text: header.groupType + (header.selectedName.trim() !== "" ? " \u00B7 " + header.selectedName.trim() : "")
                font: AppTheme.labelSmall
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        ToolButton {
            objectName: "locateButton"
            visible: header.expanded
            text: "\u25CE"
            onClicked: header.locate()
        }
        ToolButton {
            objectName: "groupTestButton"
            visible: header.expanded
            text: "\u26A1"
            onClicked: header.test()
        }
        ToolButton {
            objectName: "expandButton"
            text: "\u2304"
            rotation: header.expanded ? 180 : 0
            Behavior on rotation { NumberAnimation { duration: 200; easing.type: Easing.Bezier; easing.bezierCurve: [0.4, 0, 0.2, 1, 1, 1] } }
            onClicked: header.toggled()
        }
    }
}
