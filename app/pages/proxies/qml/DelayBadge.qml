// A proxy card's delay: a bolt to test, a spinner while testing, else the
// value in ms (or "Timeout"), tappable to test again.
import QtQuick
import QtQuick.Controls.Material

Item {
    id: badge
    objectName: "delayBadge"
    property string kind: "button"
    property string text
    property string colour
    property real lineHeight: 16
    signal testRequested()

    implicitWidth: kind === "text" ? label.implicitWidth : lineHeight
    implicitHeight: lineHeight

    ToolButton {
        objectName: "delayTestBolt"
        visible: badge.kind === "button"
        anchors.fill: parent
        padding: 0
        text: "\u26A1"
        font.pixelSize: badge.lineHeight * 0.8
        onClicked: badge.testRequested()
    }
    BusyIndicator {
        visible: badge.kind === "spinner"
        running: visible
        anchors.fill: parent
        padding: 0
    }
    Label {
        id: label
        objectName: "delayText"
        visible: badge.kind === "text"
        anchors.verticalCenter: parent.verticalCenter
        text: badge.text
        color: badge.colour
        font.pixelSize: 11
        elide: Text.ElideRight
        MouseArea {
            anchors.fill: parent
            onClicked: badge.testRequested()
        }
    }
}
