pragma Singleton
// The panel's short messages: a toast over the root navigator that closes
// itself (PanelToastRoute). Each call returns the route; route.then(...)
// runs once the toast has gone.
import QtQuick
import Tarvix.Widgets

QtObject {
    id: toasts

    // Tests shorten the toast's life.
    property int lifetime: 2800

    property Component card: Component {
        PanelToastCard {
            id: card
            objectName: "panelToast"
            width: parent ? parent.width : 0
            // A tap on the card closes it like one outside.
            onClose: {
                const route = Routes.routeOf(card)
                if (route && route.isCurrent)
                    route.navigator.remove(route, undefined)
            }
        }
    }
    property Component routeShape: Component {
        PanelToastRoute { lifetime: toasts.lifetime }
    }

    // type: "error" or "success".
    function showPanelToast(context, message, type) {
        const navigator = Routes.requireRoot()
        const fields = { message: String(message), type: type === "error" ? "error" : "success" }
        return navigator.push(Routes.makeRoute({
            kind: "dialog", context: context, shape: routeShape,
            builder: function () { return card.createObject(null, fields) }
        }))
    }
    function showErrorToast(context, message) { return showPanelToast(context, message, "error") }
    function showSuccessToast(context, message) { return showPanelToast(context, message, "success") }
}
