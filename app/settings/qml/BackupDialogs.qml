pragma Singleton
// The backup page's dialogs: the WebDAV settings dialog, the restore
// strategy and the restore options. The restore options dialog is the
// panel's (About's restore uses it too); a build without it offers the two
// options in a plain options dialog (`restoreOptionsDialog`: a Component
// whose dialog closes with "all" or "onlyProfiles").
import QtQuick
import Tarvix.L10n
import Tarvix.Widgets

QtObject {
    id: dialogs
    property Component davDialog
    property Component optionsDialog
    property Component restoreOptionsDialog: {
        const c = Qt.createComponent("qrc:/qt/qml/Tarvix/Panel/RestoreOptionsDialog.qml")
        return c.status === Component.Ready ? c : null
    }

    function load(name) {
        return Qt.createComponent("qrc:/qt/qml/Tarvix/Settings/" + name + ".qml")
    }
    function options() {
        if (!optionsDialog) optionsDialog = Qt.createComponent("qrc:/qt/qml/Tarvix/Widgets/qml/OptionsDialog.qml")
        return optionsDialog
    }

    // Binds, changes or removes the account; the dialog stores the result.
    function showDavSettingsDialog() {
        if (!davDialog) davDialog = load("DavSettingsDialog")
        return Routes.showCommonDialog(davDialog)
    }

    // Closes with the chosen strategy's name, undefined when dismissed.
    function showRestoreStrategyDialog(model) {
        const c = options()
        return Routes.showCommonDialog(function () {
            return c.createObject(null, {
                title: L10n.message("restoreStrategy"), options: model.restoreStrategies, value: model.restoreStrategy,
                textOf: function (o) { return model.restoreStrategyTextOf(o) }
            })
        })
    }

    // Closes with "all" or "onlyProfiles", undefined when dismissed.
    function chooseRestoreOption() {
        if (restoreOptionsDialog) return Routes.showCommonDialog(restoreOptionsDialog)
        const c = options()
        return Routes.showCommonDialog(function () {
            return c.createObject(null, {
                title: L10n.message("restore"), options: ["all", "onlyProfiles"], value: undefined,
                textOf: function (o) { return L10n.message(o === "all" ? "restoreAllData" : "restoreOnlyConfig") }
            })
        })
    }
}
