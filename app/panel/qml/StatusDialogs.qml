pragma Singleton
// The overlay dialog of the plan status on the root navigator: the route,
// closed with undefined by the barrier, Escape, Close or Visit Store.
import QtQuick
import Tarvix.Widgets

QtObject {
    property Component shape: Component { OverlayDialogRoute {} }
    property Component content: Component { SubscriptionStatusDialog {} }

    // storeHandler: run after "Visit Store" closed the dialog; by default
    // the panel's store (PanelRoutes.openStore).
    function showOverlayDialog(context, storeHandler, status, refresher) {
        const handler = typeof storeHandler === "function" ? storeHandler : function () {
            PanelRoutes.openStore(Routes.navigatorKey, null)
        }
        const fields = { status: String(status), refresher: refresher || null, storeHandler: handler }
        return Routes.requireRoot().push(Routes.makeRoute({
            kind: "dialog", context: context, shape: shape,
            builder: function () { return content.createObject(null, fields) }
        }))
    }
}
