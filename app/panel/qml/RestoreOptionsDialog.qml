// Before a backup is restored: everything, or only the configuration
// files. Closes with "onlyProfiles" or "all"; a barrier tap with undefined.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets

CommonDialog {
    id: dialog
    objectName: "restoreOptionsDialog"
    title: L10n.message("restore")

    Column {
        width: dialog.boxWidth
        ItemDelegate {
            objectName: "restoreOnlyConfig"
            width: parent.width
            text: L10n.message("restoreOnlyConfig")
            onClicked: dialog.pop("onlyProfiles")
        }
        ItemDelegate {
            objectName: "restoreAllData"
            width: parent.width
            text: L10n.message("restoreAllData")
            onClicked: dialog.pop("all")
        }
    }
}
