// The network rows with their editors: the "Network" page's body, and the
// dashboard's quick-settings sheets with the rows they pick (`fields`).
// Rows only store; the shell's listeners set the system proxy and
// authorise TUN. A dismissed dialog or editor stores nothing.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Settings

Item {
    id: page
    objectName: "networkSettingsRows"
    readonly property alias model: rows
    readonly property alias list: list
    // The rows shown, by field; empty: the Network page's.
    property var fields: []
    // Section titles above the rows (the page's), none in a sheet.
    property bool sectioned: true
    implicitHeight: list.contentHeight

    NetworkSettingsModel {
        id: rows
        Component.onCompleted: if (page.fields.length > 0) rows.fields = page.fields
    }

    Component { id: optionsDialog; OptionsDialog {} }

    // The editor or dialog of a row; its answer goes to the model.
    function editRow(row, kind, title, value) {
        let route = null
        if (kind === "list")
            route = SettingsDialogs.openListEditor(page, title, value)
        else if (kind === "options")
            route = Routes.showCommonDialog(function () {
                return optionsDialog.createObject(null, { title: title, options: rows.stacks(), value: value })
            })
        if (route) route.then(function (result) { if (result !== undefined && result !== null) rows.write(row, result) })
        return route
    }

    ListView {
        id: list
        objectName: "networkRows"
        anchors.fill: parent
        clip: true
        model: rows
        section.property: page.sectioned ? "section" : ""
        section.delegate: SectionTitle {
            required property string section
            width: ListView.view.width
            title: section === "system" ? L10n.system : L10n.options
        }
        delegate: Loader {
            id: rowLoader
            required property int index
            required property string field
            required property string title
            required property var subtitle
            required property string kind
            required property var value
            width: ListView.view.width
            sourceComponent: kind === "switch" ? switchRow : editRow
            Component {
                id: switchRow
                ListItem {
                    objectName: "networkRow_" + rowLoader.field
                    title: rowLoader.title
                    subtitle: rowLoader.subtitle || ""
                    delegate: SwitchItem {
                        value: rowLoader.value === true
                        onChanged: function (v) { rows.write(rowLoader.index, v) }
                    }
                }
            }
            Component {
                id: editRow
                ListItem {
                    objectName: "networkRow_" + rowLoader.field
                    title: rowLoader.title
                    subtitle: rowLoader.subtitle || ""
                    onTap: page.editRow(rowLoader.index, rowLoader.kind, rowLoader.title, rowLoader.value)
                }
            }
        }
    }
}
