// The window's own title bar over the top strip: drag to move, double
// click to maximise or restore, and keep on top, minimise, maximise or
// restore, close at its end. Drawn shapes, no icon font.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Shell

Item {
    id: bar
    objectName: "windowTitleBar"
    property WindowTitleBarState state: null
    property color tint: Material.foreground
    height: 40

    MouseArea {
        id: strip
        objectName: "titleBarStrip"
        anchors.fill: parent
        onPressed: (mouse) => { pressX = mouse.x; pressY = mouse.y }
        onPositionChanged: (mouse) => {
            if (pressed && bar.state && Math.abs(mouse.x - pressX) + Math.abs(mouse.y - pressY) > 3)
                bar.state.startMove()
        }
        onDoubleClicked: if (bar.state) bar.state.toggleMaximize()
        property real pressX: 0
        property real pressY: 0
    }

    Row {
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        spacing: 0

        component BarButton: ToolButton {
            width: 40
            height: 36
            padding: 0
            flat: true
        }

        BarButton {
            objectName: "pinButton"
            readonly property bool on: bar.state ? bar.state.alwaysOnTop : false
            onClicked: if (bar.state) bar.state.toggleAlwaysOnTop()
            contentItem: Item {
                // A push-pin: filled while the window stays on top.
                Rectangle {
                    objectName: "pinHead"
                    x: (parent.width - 10) / 2; y: 8
                    width: 10; height: 10; radius: 5
                    color: parent.parent.on ? bar.tint : "transparent"
                    border.color: bar.tint
                    border.width: 1.5
                }
                Rectangle {
                    x: parent.width / 2 - 0.75; y: 18
                    width: 1.5; height: 8
                    color: bar.tint
                }
            }
        }
        BarButton {
            objectName: "minimizeButton"
            onClicked: if (bar.state) bar.state.minimize()
            contentItem: Item {
                Rectangle { anchors.centerIn: parent; width: 12; height: 1.5; color: bar.tint }
            }
        }
        BarButton {
            objectName: "maximizeButton"
            readonly property bool maximized: bar.state ? bar.state.maximized : false
            onClicked: if (bar.state) bar.state.toggleMaximize()
            contentItem: Item {
                // One square; two overlapping ones while maximised.
                Rectangle {
                    visible: parent.parent.maximized
                    x: (parent.width - 10) / 2 + 3; y: (parent.height - 10) / 2 - 3
                    width: 10; height: 10
                    color: "transparent"; border.color: bar.tint; border.width: 1.5
                }
                Rectangle {
                    x: (parent.width - 12) / 2; y: (parent.height - 12) / 2
                    width: parent.parent.maximized ? 10 : 12
                    height: width
                    color: Material.background; border.color: bar.tint; border.width: 1.5
                }
            }
        }
        BarButton {
            objectName: "closeButton"
            onClicked: if (bar.state) bar.state.close()
            contentItem: Label {
                text: "\u2715"
                color: bar.tint
                font.pixelSize: 14
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
    }
}
