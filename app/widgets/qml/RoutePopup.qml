// What the modal routes share: a popup over the window's overlay holding
// the route's content, a barrier (optionally over a blurred copy of the
// page) that closes it when tapped, and the hand-back to the navigator
// once it has gone.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvix.Widgets

Popup {
    id: popup

    property var route
    property color barrierColor: "transparent"
    // 0 closed, 1 open: the route's animation value, run by the transitions.
    property real progress: 0
    // The barrier's share of its colour at `progress` (the sheets curve it).
    property real barrierAmount: progress
    // Set when the navigator takes the route off; a close without it came
    // from the barrier or Escape.
    property bool closing: false
    readonly property alias body: body

    signal gone(var route)

    parent: Overlay.overlay
    modal: true
    dim: true
    // The keyboard goes to the top route: Escape closes it.
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: null

    contentItem: Item {
        id: body
        readonly property Item first: children.length > 0 ? children[0] : null
        implicitWidth: first ? first.implicitWidth : 0
        implicitHeight: first ? first.implicitHeight : 0
    }

    Overlay.modal: Item {
        ShaderEffectSource {
            // A soft copy of the page: sampled small and drawn large.
            anchors.fill: parent
            visible: popup.route ? popup.route.blur : false
            sourceItem: visible && popup.route ? popup.route.navigator : null
            live: false
            smooth: true
            textureSize: Qt.size(Math.max(1, width / 8), Math.max(1, height / 8))
            opacity: popup.progress
        }
        Rectangle {
            objectName: "routeBarrier"
            anchors.fill: parent
            color: Qt.rgba(popup.barrierColor.r, popup.barrierColor.g, popup.barrierColor.b,
                           popup.barrierColor.a * popup.barrierAmount)
        }
    }

    onAboutToHide: {
        if (!closing && route && route.navigator) {
            closing = true
            route.navigator.remove(route, undefined)
        }
    }
    onClosed: {
        gone(route)
        popup.destroy()
    }
}
