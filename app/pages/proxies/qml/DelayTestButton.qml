// The floating delay test: shrinks and fades out while the current group's
// test runs and comes back when it ends, however it ends; a press while it
// runs is ignored.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets

FloatingLabelButton {
    id: button
    objectName: "delayTestButton"
    property var controller
    property real value: 1
    readonly property bool running: hide.running || show.running || (controller && controller.testing)

    label: L10n.message("delayTest")
    text: "\u{1F4F6} " + label
    scale: value
    opacity: value
    enabled: value > 0.99
    onClicked: {
        if (running || !controller) return
        if (controller.testCurrentGroup()) hide.start()
    }

    NumberAnimation {
        id: hide
        target: button; property: "value"; to: 0; duration: 400
        easing.type: Easing.Bezier
        easing.bezierCurve: [0.68, -0.55, 0.265, 1.55, 1, 1]
    }
    NumberAnimation {
        id: show
        target: button; property: "value"; to: 1; duration: 400
        easing.type: Easing.Bezier
        easing.bezierCurve: [0.68, -0.55, 0.265, 1.55, 1, 1]
    }
    Connections {
        target: button.controller
        function onTestingChanged() {
            if (!button.controller.testing) {
                hide.stop()
                show.start()
            }
        }
    }
}
