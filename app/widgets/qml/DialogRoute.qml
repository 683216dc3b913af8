// The route of the app's dialogs: centred over the window, fading and
// scaling in (150 ms) and out (75 ms), over a black barrier at 38 % that
// closes it when tapped (result undefined), the page behind optionally
// blurred.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvix.Widgets

RoutePopup {
    id: popup
    objectName: "dialogRoute"
    anchors.centerIn: parent
    barrierColor: Qt.rgba(0, 0, 0, 0x61 / 255)

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: RoutePlanner.dialogIn
                          easing.type: Easing.OutCubic }
        NumberAnimation { property: "scale"; from: 0.9; to: 1; duration: RoutePlanner.dialogIn
                          easing.type: Easing.OutCubic }
        NumberAnimation { target: popup; property: "progress"; from: 0; to: 1; duration: RoutePlanner.dialogIn }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: RoutePlanner.dialogOut
                          easing.type: Easing.InCubic }
        NumberAnimation { property: "scale"; from: 1; to: 0.9; duration: RoutePlanner.dialogOut
                          easing.type: Easing.InCubic }
        NumberAnimation { target: popup; property: "progress"; from: 1; to: 0; duration: RoutePlanner.dialogOut }
    }
}
