// The panel's "Basic Settings": TUN, Test url, Port, IPv6, AllowLan,
// Unified delay, TCP concurrent, each behaving as on its home page.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Settings

Item {
    id: page
    objectName: "panelBasicSettingsPage"
    readonly property alias model: rows
    readonly property alias list: list

    PanelBasicSettingsModel { id: rows }

    Component { id: textDialog; TextEditDialog {} }

    function editRow(row, kind, title, value) {
        if (kind === "ports") {
            SettingsDialogs.showPortsDialog()
            return null
        }
        if (kind !== "text") return null
        const route = Routes.showCommonDialog(function () {
            return textDialog.createObject(null, {
                title: title, value: value, labelText: title,
                validator: function (text) { const m = rows.check(row, text); return m.length > 0 ? m : null }
            })
        })
        route.then(function (result) { if (result !== undefined && result !== null) rows.write(row, result) })
        return route
    }

    CommonScaffold {
        anchors.fill: parent
        title: L10n.message("panelBasicSettings")

        ListView {
            id: list
            objectName: "panelBasicRows"
            anchors.fill: parent
            clip: true
            model: rows
            footer: Item { height: 32 }
            delegate: Loader {
                id: rowLoader
                required property int index
                required property string field
                required property string title
                required property string subtitle
                required property string kind
                required property var value
                width: ListView.view.width
                sourceComponent: kind === "switch" ? switchRow : editRow
                Component {
                    id: switchRow
                    ListItem {
                        objectName: "panelBasicRow_" + rowLoader.field
                        title: rowLoader.title
                        subtitle: rowLoader.subtitle
                        delegate: SwitchItem {
                            value: rowLoader.value === true
                            onChanged: function (v) { rows.write(rowLoader.index, v) }
                        }
                    }
                }
                Component {
                    id: editRow
                    ListItem {
                        objectName: "panelBasicRow_" + rowLoader.field
                        title: rowLoader.title
                        subtitle: rowLoader.subtitle
                        onTap: page.editRow(rowLoader.index, rowLoader.kind, rowLoader.title, rowLoader.value)
                    }
                }
            }
        }
    }
}
