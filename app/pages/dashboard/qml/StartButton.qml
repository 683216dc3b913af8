// The floating start button: play or pause, and while started the run
// time sliding out beside the icon. Hidden without profiles.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets
import Tarvix.Pages.Dashboard

RoundButton {
    id: button
    objectName: "startButton"
    property StartButtonModel model: StartButtonModel {}
    visible: model.shown
    readonly property real progress: model.started ? 1 : 0
    property real shown: progress
    Behavior on shown { NumberAnimation { duration: 200; easing.type: Easing.Bezier; easing.bezierCurve: [0.175, 0.885, 0.32, 1.275, 1, 1] } }
    highlighted: true
    radius: 16
    height: 56
    width: Math.min(200, Math.max(56, 56 + label.width))
    onClicked: model.press()
    contentItem: Row {
        Label {
            width: 40
            height: 56 - 2 * button.padding
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            text: button.model.started ? "\u275A\u275A" : "\u25B6"
            font.pixelSize: 20
            color: WidgetPalette.onSecondaryContainer
        }
        Item {
            id: label
            width: (measure.width + 16) * Math.max(0, button.shown)
            height: 56 - 2 * button.padding
            clip: true
            Label {
                id: uptime
                objectName: "uptime"
                anchors.verticalCenter: parent.verticalCenter
                text: button.model.uptime
                font: AppTheme.titleMedium
                color: WidgetPalette.onSecondaryContainer
            }
            TextMetrics { id: measure; font: AppTheme.titleMedium; text: "00:00:00" }
        }
    }
}
