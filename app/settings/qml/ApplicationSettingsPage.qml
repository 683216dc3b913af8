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
            delegate: Column {
                id: rowBox
                required property int index
                required property string field
                required property string title
                required property var subtitle
                required property var value
                width: ListView.view.width
                Rectangle {
                    visible: rowBox.index > 0
                    width: parent.width
                    height: 0
                }
                ListItem {
                    objectName: "applicationRow_" + rowBox.field
                    width: parent.width
                    title: rowBox.title
                    subtitle: rowBox.subtitle || ""
                    delegate: SwitchItem {
                        value: rowBox.value === true
                        onChanged: function (v) { rows.write(rowBox.index, v) }
                    }
                }
            }
        }
    }
}
