// The panel toast's route: a transparent barrier that closes it when
// tapped, the card at the top sliding down from 60 % of its height above
// its place while fading in (320 ms), and its own close 2,800 ms after it
// was shown, unless another kind of route covers it.
import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

RoutePopup {
    id: popup
    objectName: "panelToastRoute"

    // Ms until the toast closes itself.
    property int lifetime: 2800
    readonly property real slide: (1 - progress) * -0.6 * (contentItem ? contentItem.implicitHeight : 0)

    x: 0
    y: slide
    width: parent ? parent.width : 0
    barrierColor: "transparent"

    // Closes the toast's own route unless a route other than a toast
    // covers it: toasts shown one after the other each close on time.
    signal expired()
    function dismiss() {
        expired()
        if (!route || !route.navigator)
            return
        const routes = route.navigator.routes
        const at = routes.indexOf(route)
        if (at < 0)
            return
        for (let i = at + 1; i < routes.length; ++i)
            if (routes[i].shape !== route.shape)
                return
        route.navigator.remove(route, undefined)
    }

    Timer {
        objectName: "panelToastTimer"
        interval: popup.lifetime
        running: popup.opened
        onTriggered: popup.dismiss()
    }

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 320 }
        NumberAnimation { target: popup; property: "progress"; from: 0; to: 1; duration: 320
                          easing.type: Easing.BezierSpline; easing.bezierCurve: [0.215, 0.61, 0.355, 1.0, 1, 1] }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 320 }
        NumberAnimation { target: popup; property: "progress"; from: 1; to: 0; duration: 320
                          easing.type: Easing.BezierSpline; easing.bezierCurve: [0.55, 0.055, 0.675, 0.19, 1, 1] }
    }
}
