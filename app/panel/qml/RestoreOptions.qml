pragma Singleton
// The restore options dialog as the restore's option chooser:
// choose(context) returns its route, whose result is "onlyProfiles", "all"
// or undefined (dismissed: restore nothing). C++ reads it with
// profiles::restoreOptionOf (profiles/restore_options.hpp).
import QtQuick
import Tarvix.Widgets

QtObject {
    property Component dialogType: Component { RestoreOptionsDialog {} }
    function choose(context) {
        return Routes.showCommonDialog(function () { return dialogType.createObject(null) })
    }
}
