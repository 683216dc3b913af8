// What the app's C++ opens the status dialog with: open() shows it over
// the root navigator; closed() once it has gone (at once without one).
// "Visit Store" runs the caller's store through the refresher, else the
// panel's.
import QtQuick
import Tarvix.Widgets
import Tarvix.Panel

QtObject {
    property string status: "noPlan"
    property QtObject refresher: null
    signal closed()

    function open() {
        if (!Routes.navigatorKey) {
            closed()
            return
        }
        const host = refresher
        const store = function () {
            if (!(host && host.runStore && host.runStore()))
                PanelRoutes.openStore(Routes.navigatorKey, null)
        }
        StatusDialogs.showOverlayDialog(Routes.navigatorKey, store, status, refresher).then(function () { closed() })
    }
}
