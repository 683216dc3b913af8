// Mobile view's bottom sheet: slides up from the bottom edge over a black
// barrier at 54 % that closes it when tapped; as high as its content, but
// at most 9/16 of the window unless the sheet controls its scrolling.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvix.Widgets

RoutePopup {
    id: popup
    objectName: "bottomSheetRoute"

    readonly property real maxHeight: route && route.isScrollControlled
                                      ? parent.height : parent.height * RoutePlanner.scrollControlDisabledMaxRatio
    barrierColor: Qt.rgba(0, 0, 0, 138 / 255)

    width: parent.width
    height: Math.min(implicitContentHeight, maxHeight)
    x: 0
    y: parent.height - height * RoutePlanner.decelerate(progress)
    background: Rectangle { color: popup.Material.backgroundColor; radius: 28 }

    enter: Transition {
        NumberAnimation { target: popup; property: "progress"; from: 0; to: 1; duration: RoutePlanner.sideSheetIn }
    }
    exit: Transition {
        NumberAnimation { target: popup; property: "progress"; from: 1; to: 0; duration: RoutePlanner.sideSheetOut }
    }

    Component.onCompleted: body.onFirstChanged.connect(fill)
    function fill() { if (body.first) body.first.width = Qt.binding(function () { return body.width }) }
}
