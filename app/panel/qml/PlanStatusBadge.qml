// The plan's status pill: a small white dot and the label in white on the
// status colour.
import QtQuick
import QtQuick.Controls

Rectangle {
    id: badge
    property string label
    property color colour: "#10B981"

    implicitWidth: row.implicitWidth + 20
    implicitHeight: 24
    radius: height / 2
    color: colour
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Rectangle { width: 6; height: 6; radius: 3; color: "white"; anchors.verticalCenter: parent.verticalCenter }
        Label { objectName: "badgeLabel"; text: badge.label; color: "white"; font.pixelSize: 12; font.bold: true }
    }
}
