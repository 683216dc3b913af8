// One node: the flag (or its type's initial) in a circle, the name with
// its emoji, the latency badge, and the check tile when it is the chosen
// one.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.Widgets
import Tarvix.Pages.Proxies

Rectangle {
    id: item
    property string name
    property string type
    property bool chosen: false
    property var delay
    property string exitCountry
    signal tapped()

    readonly property string flag: exitCountry !== "" ? ProxyLooks.flagSource(exitCountry) : ""
    readonly property color primary: WidgetPalette.primary
    readonly property var curve: [0.215, 0.61, 0.355, 1.0, 1, 1]

    implicitHeight: 72
    radius: 16
    color: Qt.rgba(WidgetPalette.surfaceContainer.r, WidgetPalette.surfaceContainer.g, WidgetPalette.surfaceContainer.b,
                   chosen ? 1 : 0.6)
    border.width: 1.5
    border.color: chosen ? primary : WidgetPalette.outlineVariant
    Behavior on border.color { ColorAnimation { duration: 220; easing.type: Easing.BezierSpline; easing.bezierCurve: item.curve } }
    Behavior on color { ColorAnimation { duration: 220; easing.type: Easing.BezierSpline; easing.bezierCurve: item.curve } }

    // The soft shadow of the chosen card.
    Rectangle {
        z: -1
        anchors.fill: parent
        anchors.topMargin: 4
        anchors.bottomMargin: -4
        radius: parent.radius
        color: Qt.rgba(item.primary.r, item.primary.g, item.primary.b, 0.18)
        opacity: item.chosen ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 220 } }
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 12
        Rectangle {
            objectName: "nodeAvatar"
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44
            radius: 22
            color: WidgetPalette.surfaceContainerHigh
            Image {
                id: flagImage
                anchors.centerIn: parent
                width: 28; height: 20
                source: item.flag
                visible: item.flag !== "" && status === Image.Ready
            }
            Label {
                objectName: "nodeFlagText"
                anchors.centerIn: parent
                visible: !flagImage.visible
                text: item.exitCountry !== "" ? item.exitCountry : (item.type !== "" ? item.type.charAt(0) : "?")
                font.bold: true
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            EmojiText {
                objectName: "nodeName"
                Layout.fillWidth: true
                text: item.name
                maxLines: 2
                overflow: "ellipsis"
            }
            LatencyBadge {
                objectName: "nodeBadge"
                delay: item.delay
            }
        }
        Rectangle {
            objectName: "nodeCheck"
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
            radius: 10
            color: "#D1FAE5"
            opacity: item.chosen ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 200 } }
            Label { anchors.centerIn: parent; text: "\u2714"; color: "#10B981"; font.pixelSize: 16 }
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: item.tapped()
    }
}
