import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

// The popup of a CommonPopupBox above the page: placed from the box's
// anchor, laid out again when it moves, a transparent barrier that closes
// it on a tap outside. It comes in along ease-out-back: opacity, a scale
// about its top-right corner and a drop from -2 % of its height.
Popup {
    id: route
    objectName: "commonPopupRoute"

    property Item box
    property real progress: 0
    readonly property Item content: loader.item
    readonly property size area: parent ? Qt.size(parent.width, parent.height) : Qt.size(0, 0)
    readonly property point place: PopupPlacement.place(box ? box.anchorPosition : Qt.point(0, 0),
                                                        Qt.size(implicitWidth, implicitHeight), area)

    parent: Overlay.overlay
    x: place.x
    y: place.y
    padding: 0
    margins: -1
    modal: false
    dim: false
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: null

    contentItem: Loader {
        id: loader
        active: route.visible
        sourceComponent: route.box ? route.box.popup : null
        // Content that can close its own route gets it.
        onLoaded: if (item.popupRoute !== undefined) item.popupRoute = route
        opacity: Math.min(1, route.progress)
        transform: [
            Scale {
                origin.x: loader.width
                origin.y: 0
                xScale: route.progress
                yScale: route.progress
            },
            Translate { y: -0.02 * loader.height * (1 - route.progress) }
        ]
    }

    readonly property var curve: [0.175, 0.885, 0.32, 1.275, 1, 1]
    enter: Transition {
        NumberAnimation { target: route; property: "progress"; from: 0; to: 1; duration: 250
                          easing.type: Easing.BezierSpline; easing.bezierCurve: route.curve }
    }
    exit: Transition {
        NumberAnimation { target: route; property: "progress"; from: 1; to: 0; duration: 200
                          easing.type: Easing.BezierSpline; easing.bezierCurve: route.curve }
    }
}
