// The desktop's side sheet: slides in from the right edge in 300 ms and
// out in 200 ms (the standard decelerate curve) over a black barrier at
// 54 % that follows the "ease" curve and closes the sheet when tapped. The
// body is as wide as its constraint allows (360 unless given) and as high
// as the window, on the surface colour without elevation.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvix.Widgets

RoutePopup {
    id: popup
    objectName: "sideSheetRoute"

    readonly property real sheetWidth: Math.min(route && route.maxWidth !== undefined ? route.maxWidth : parent.width,
                                                parent.width)
    readonly property real slide: RoutePlanner.decelerate(progress)
    barrierColor: Qt.rgba(0, 0, 0, 138 / 255)
    barrierAmount: RoutePlanner.ease(progress)

    width: sheetWidth
    height: parent.height
    y: 0
    x: parent.width - sheetWidth * slide
    clip: true
    background: Rectangle { color: popup.Material.backgroundColor }

    enter: Transition {
        NumberAnimation { target: popup; property: "progress"; from: 0; to: 1; duration: RoutePlanner.sideSheetIn }
    }
    exit: Transition {
        NumberAnimation { target: popup; property: "progress"; from: 1; to: 0; duration: RoutePlanner.sideSheetOut }
    }

    Component.onCompleted: body.onFirstChanged.connect(fill)
    function fill() { if (body.first) body.first.anchors.fill = body }
}
