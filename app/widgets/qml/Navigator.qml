// A navigator: full pages on a StackView, modal routes (dialogs, sheets)
// as popups above it, and the list of all its routes in push order so
// "the current route" means the same for both. The app's root navigator
// lives in the shell's ApplicationRoot and is reached as Routes.navigatorKey.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.Widgets

Item {
    id: navigator
    objectName: "navigator"

    readonly property bool isNavigator: true
    // The first page; it cannot be popped.
    property alias initialItem: stack.initialItem
    property var routes: []
    readonly property var currentRoute: routes.length > 0 ? routes[routes.length - 1] : null
    readonly property bool canPop: routes.length > 0
    readonly property alias stack: stack
    readonly property int depth: routes.length

    function push(route) {
        route.navigator = navigator
        routes = routes.concat([route])
        Routes.track(route)
        if (route.kind === "page" || route.kind === "modalPage") {
            const frame = pageFrame.createObject(null, { route: route })
            route.container = frame
            route.build(frame.slot)
            stack.pushKind = route.kind
            stack.push(frame)
        } else {
            // A route may bring a popup of its own (a RoutePopup).
            const shape = route.shape ? route.shape
                        : route.kind === "dialog" ? dialogRoute
                        : route.kind === "sideSheet" ? sideSheetRoute : bottomSheetRoute
            const popup = shape.createObject(navigator, { route: route })
            if (route.shape)
                popup.gone.connect(function (r) { navigator.finish(r, r.result) })
            route.popup = popup
            route.container = popup.contentItem
            route.build(popup.body)
            popup.open()
        }
        return route
    }

    // Pops the current route with the result; false when there is none.
    function pop(result) {
        const route = currentRoute
        if (!route)
            return false
        remove(route, result)
        return true
    }

    // Takes the route off (with its exit transition); it completes with the
    // result once it is gone.
    function remove(route, result) {
        const at = routes.indexOf(route)
        if (at < 0)
            return
        const rest = routes.slice()
        rest.splice(at, 1)
        routes = rest
        route.result = result
        if (route.popup) {
            if (!route.popup.closing) {
                route.popup.closing = true
                route.popup.close()
            }
        } else {
            stack.pushKind = route.kind
            if (stack.currentItem === route.container)
                stack.pop()
            else
                stack.pop(route.container, StackView.Immediate)
            finish(route, result)
        }
    }

    function finish(route, result) {
        Routes.untrack(route)
        route.complete(result)
    }

    StackView {
        id: stack
        anchors.fill: parent
        // The kind of the route being pushed or popped picks the transition:
        // pages fade and scale, the desktop's modal page only fades.
        property string pushKind: "page"
        readonly property real fromScale: pushKind === "page" ? 0.95 : 1
        readonly property var curve: [0.645, 0.045, 0.355, 1.0, 1, 1]

        pushEnter: Transition {
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: RoutePlanner.pageForward
                              easing.type: Easing.BezierSpline; easing.bezierCurve: stack.curve }
            NumberAnimation { property: "scale"; from: stack.fromScale; to: 1; duration: RoutePlanner.pageForward
                              easing.type: Easing.BezierSpline; easing.bezierCurve: stack.curve }
        }
        pushExit: Transition {}
        popEnter: Transition {}
        popExit: Transition {
            NumberAnimation { property: "opacity"; from: 1; to: 0; duration: RoutePlanner.pageReverse
                              easing.type: Easing.BezierSpline; easing.bezierCurve: stack.curve }
            NumberAnimation { property: "scale"; from: 1; to: stack.fromScale; duration: RoutePlanner.pageReverse
                              easing.type: Easing.BezierSpline; easing.bezierCurve: stack.curve }
        }
        replaceEnter: pushEnter
        replaceExit: pushExit
    }

    Component {
        id: pageFrame
        AppPageRoute {}
    }
    Component {
        id: dialogRoute
        DialogRoute { onGone: function (route) { navigator.finish(route, route.result) } }
    }
    Component {
        id: sideSheetRoute
        SideSheetRoute { onGone: function (route) { navigator.finish(route, route.result) } }
    }
    Component {
        id: bottomSheetRoute
        BottomSheetRoute { onGone: function (route) { navigator.finish(route, route.result) } }
    }
}
