// One route on a navigator and the result it closes with. The opener gets
// it back from every Routes helper: `route.then(function (result) {...})`
// runs the callback once the route has closed (at once when it already
// has), and `closed(result)` is emitted then. A route closed by its
// barrier or by Escape closes with undefined.
import QtQuick

QtObject {
    id: route

    // "page", "modalPage", "dialog", "sideSheet" or "bottomSheet".
    property string kind: "page"
    // Builds the content: a Component, or a function (context, sheetType)
    // returning a Component or an Item.
    property var builder
    property string sheetType: "page"
    property Item context
    // Sheets: the widest the body may be (undefined: unbounded).
    property var maxWidth
    property bool blur: false
    property bool isScrollControlled: false
    // A popup Component (a RoutePopup) in place of the kind's own.
    property Component shape: null

    // Set by the navigator that shows it.
    property Item navigator
    property Item container
    property var popup
    property Item content

    readonly property bool isCurrent: navigator !== null && navigator.currentRoute === route
    property bool done: false
    property var result

    signal closed(var result)

    property var callbacks: []

    function then(callback) {
        if (done) callback(result)
        else callbacks.push(callback)
        return route
    }

    // Called by the navigator once the route is gone (after its exit).
    function complete(value) {
        if (done)
            return
        done = true
        result = value
        const waiting = callbacks
        callbacks = []
        closed(value)
        for (let i = 0; i < waiting.length; ++i)
            waiting[i](value)
    }

    // The content for this route, built under `parent`.
    function build(parent) {
        let made = typeof builder === "function" ? builder(context, sheetType) : builder
        if (made && made.createObject !== undefined)
            made = made.createObject(parent)
        else if (made)
            made.parent = parent
        if (made && made.sheetType !== undefined)
            made.sheetType = sheetType
        content = made
        return made
    }
}
