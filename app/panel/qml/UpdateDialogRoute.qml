// The route of the new-version dialog: centred over a black barrier at
// 40 % that closes it when tapped, entering in 260 ms,
// its opacity following linearly while it grows from 93 % on the cubic
// (0.215, 0.61, 0.355, 1.0).
import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

RoutePopup {
    id: popup
    objectName: "updateDialogRoute"
    anchors.centerIn: parent
    barrierColor: Qt.rgba(0, 0, 0, 0.4)

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 260 }
        NumberAnimation { property: "scale"; from: 0.93; to: 1; duration: 260
                          easing.type: Easing.BezierSpline; easing.bezierCurve: [0.215, 0.61, 0.355, 1.0, 1, 1] }
        NumberAnimation { target: popup; property: "progress"; from: 0; to: 1; duration: 260 }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 260 }
        NumberAnimation { target: popup; property: "progress"; from: 1; to: 0; duration: 260 }
    }
}
