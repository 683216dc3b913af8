// What the app's C++ opens the status dialog with: open() shows it over
// the root navigator; closed() once it has gone (at once without one).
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
        StatusDialogs.showOverlayDialog(Routes.navigatorKey, null, status, refresher).then(function () { closed() })
    }
}
