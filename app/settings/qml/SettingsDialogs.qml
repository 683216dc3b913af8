pragma Singleton
// The openers of the settings dialogs and editors. The views load by URL
// when first opened, so this module's files need not know this one.
import QtQuick
import Tarvix.Widgets

QtObject {
    property Component portsDialog
    property Component listEditor
    property Component mapEditor

    function load(name) {
        return Qt.createComponent("qrc:/qt/qml/Tarvix/Settings/" + name + ".qml")
    }

    // The ports dialog on the root navigator.
    function showPortsDialog() {
        if (!portsDialog) portsDialog = load("PortsDialog")
        return Routes.showCommonDialog(portsDialog)
    }

    // The editors' pages; the route completes with the edited collection
    // (a list, or [[key, value], ...]).
    function openListEditor(context, title, items) {
        if (!listEditor) listEditor = load("ListEditorPage")
        return Routes.openPage(function () { return listEditor.createObject(null, { title: title, items: items }) },
                               context)
    }
    function openMapEditor(context, title, entries) {
        if (!mapEditor) mapEditor = load("MapEditorPage")
        return Routes.openPage(function () { return mapEditor.createObject(null, { title: title, items: entries }) },
                               context)
    }
}
