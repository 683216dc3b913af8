// A group's header in the list: its name, type and choice; locate and test
// while unfolded; the chevron folds it.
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
    signal toggled()
    signal locate()
    signal test()

    type: "filled"
    pressable: true
    radius: 36
    onPressed: header.toggled()

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 12
        anchors.bottomMargin: 12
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
