// "Hotkey Management": the five actions with their bindings; a tap opens
// the record dialog for that action. The page itself never writes.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Settings

Item {
    id: page
    objectName: "hotkeyManagementPage"
    readonly property alias model: rows
    readonly property alias list: list

    HotkeyListModel { id: rows }
    Component { id: recordDialog; HotkeyRecordDialog {} }

    function openRecord(action) {
        return Routes.showCommonDialog(function () { return recordDialog.createObject(null, { action: action }) })
    }

    CommonScaffold {
        anchors.fill: parent
        title: L10n.message("hotkeyManagement")

        ListView {
            id: list
            objectName: "hotkeyRows"
            anchors.fill: parent
            clip: true
            model: rows
            delegate: ListItem {
                id: row
                required property var model
                objectName: "hotkeyRow_" + row.model.action
                width: ListView.view.width
                title: row.model.title
                subtitle: row.model.subtitle
                subtitleColor: Material.accent
                onTap: page.openRecord(row.model.action)
            }
        }
    }
}
