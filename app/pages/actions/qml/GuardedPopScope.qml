// A page wrapper whose leave is asked first: a back request calls
// canLeave(context) once the page has not left yet; a true answer (or a
// thenable giving true) closes the page, only while it is still shown.
import QtQuick
import Tarvix.Widgets

Item {
    id: scope
    // function (context) -> bool or a thenable of bool
    property var canLeave
    // Set once the page has been closed from here.
    property bool hasLeft: false
    default property alias child: slot.data

    function requestBack() {
        if (hasLeft)
            return false
        const answer = canLeave ? canLeave(scope) : true
        const decide = function (yes) {
            if (yes !== true || hasLeft || Routes.routeOf(scope) === null)
                return
            hasLeft = true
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
