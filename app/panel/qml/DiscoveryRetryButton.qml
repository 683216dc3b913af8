// The failure dialog's "Try Again": a refresh icon and the host's label.
// Idle: an accent gradient with a soft accent shadow; busy: a flat accent
// at 40 %, the icon turning, and no handler (the host passes none).
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets

AbstractButton {
    id: button
    objectName: "discoveryRetryButton"
    property bool busy: false
    property string label
    // A function, or null while busy.
    property var handler: null
    property color accent: WidgetPalette.primary
    readonly property bool turning: busy

    enabled: !busy && typeof handler === "function"
    implicitHeight: 44
    implicitWidth: Math.max(140, row.implicitWidth + 32)
    onClicked: if (enabled) handler()

    background: Rectangle {
        objectName: "retryBackground"
        radius: 12
        color: button.busy ? Qt.rgba(button.accent.r, button.accent.g, button.accent.b, 0.4) : button.accent
        gradient: button.busy ? null : fill
        Gradient {
            id: fill
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: button.accent }
            GradientStop { position: 1; color: Qt.rgba(button.accent.r, button.accent.g, button.accent.b, 0.75) }
        }
        // The soft shadow under the idle button.
        Rectangle {
            z: -1
            visible: !button.busy
            anchors.fill: parent
            anchors.topMargin: 4
            anchors.bottomMargin: -4
            radius: parent.radius
            color: Qt.rgba(button.accent.r, button.accent.g, button.accent.b, 0.25)
        }
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            Label {
                id: icon
                objectName: "retryIcon"
                text: "\u21BB"
                font.pixelSize: 18
                color: "white"
                anchors.verticalCenter: parent.verticalCenter
                RotationAnimator on rotation {
                    running: button.turning
                    from: 0
                    to: 360
                    duration: 1000
                    loops: Animation.Infinite
                    onRunningChanged: if (!running) icon.rotation = 0
                }
            }
            Label {
                objectName: "retryLabel"
                text: button.label
                color: "white"
                font.weight: Font.DemiBold
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
