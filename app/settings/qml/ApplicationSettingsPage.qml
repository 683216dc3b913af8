// The "Application" page: seven switches over the app's own behaviour, a
// thin divider between each two. Rows only store; the shell's listeners
// act on the fields (autostart entry, log streaming, navigation).
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Settings

Item {
    id: page
    objectName: "applicationSettingsPage"
    readonly property alias model: rows
    readonly property alias list: list

    AppSettingsModel { id: rows }

    CommonScaffold {
        anchors.fill: parent
        title: L10n.application

        ListView {
            id: list
            objectName: "applicationRows"
            anchors.fill: parent
            clip: true
            model: rows
            // The dividers between the rows are zero high: spacing 0.
            spacing: 0
            delegate: ListItem {
                id: rowItem
                required property int index
                required property string field
                required property var value
                required property var model
                objectName: "applicationRow_" + field
                width: ListView.view.width
                title: model.title
                subtitle: model.subtitle || ""
                delegate: SwitchItem {
                    value: rowItem.value === true
                    onChanged: function (v) { rows.write(rowItem.index, v) }
                }
            }
        }
    }
}
