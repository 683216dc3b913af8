// The overlay dialog's route: centred, over a black barrier at 50 % that a
// tap outside closes, entering in 250 ms: fading in while it grows from
// 92 % along the ease-out cubic (0.215, 0.61, 0.355, 1.0).
import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

RoutePopup {
    id: popup
    objectName: "overlayDialogRoute"
    anchors.centerIn: parent
    barrierColor: Qt.rgba(0, 0, 0, 0.5)

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 250
                          easing.type: Easing.BezierSpline; easing.bezierCurve: [0.215, 0.61, 0.355, 1.0, 1, 1] }
        NumberAnimation { property: "scale"; from: 0.92; to: 1; duration: 250
                          easing.type: Easing.BezierSpline; easing.bezierCurve: [0.215, 0.61, 0.355, 1.0, 1, 1] }
        NumberAnimation { target: popup; property: "progress"; from: 0; to: 1; duration: 250 }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 150 }
        NumberAnimation { target: popup; property: "progress"; from: 1; to: 0; duration: 150 }
    }
}
