// The back guard of a page: a back request never leaves at once; the
// page's onWillPop (may return a Promise-like with then) decides, and a
// true answer closes the page only while it is still shown.
import QtQuick
import Tarvix.Widgets

Item {
    id: scope
    // function (context) -> bool or a thenable of bool
    property var onWillPop
    default property alias child: slot.data

    function requestBack() {
        const answer = onWillPop ? onWillPop(scope) : true
        const decide = function (yes) {
            if (yes === true && Routes.routeOf(scope) !== null)
                Routes.popIfCurrent(scope, false, undefined)
        }
        if (answer && typeof answer.then === "function")
            answer.then(decide)
        else
            decide(answer)
        return false
    }

    Item {
        id: slot
        anchors.fill: parent
    }
}
