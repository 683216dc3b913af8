// The "DNS" page: the override switch, the options and the fallback
// filter, one row a field; Reset in the bar puts back the built-in block
// after a confirmation. Dialogs and editors hand their result to the
// model, which writes the field alone; a dismissed one writes nothing.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Settings

Item {
    id: page
    objectName: "dnsSettingsPage"
    readonly property alias model: dns
    readonly property alias list: list

    DnsSettingsModel { id: dns }

    Component { id: textDialog; TextEditDialog {} }
    Component { id: optionsDialog; OptionsDialog {} }

    function resetToDefaults() {
        Routes.showMessageDialog(L10n.resetTip, L10n.reset, true).then(function (yes) {
            if (yes === true) dns.writeDefaults()
        })
    }

    // Opens what the row edits with; the answer goes to the model.
    function editRow(row, kind, title, value) {
        let route = null
        if (kind === "text")
            route = Routes.showCommonDialog(function () {
                return textDialog.createObject(null, {
                    title: title, value: value, labelText: title,
                    validator: function (text) { const m = dns.check(row, text); return m.length > 0 ? m : null }
                })
            })
        else if (kind === "options")
            route = Routes.showCommonDialog(function () {
                return optionsDialog.createObject(null, { title: title, options: dns.modes(), value: value })
            })
        else if (kind === "list")
            route = SettingsDialogs.openListEditor(page, title, value)
        else if (kind === "map")
            route = SettingsDialogs.openMapEditor(page, title, value)
        if (route) route.then(function (result) { if (result !== undefined && result !== null) dns.write(row, result) })
    }

    CommonScaffold {
        anchors.fill: parent
        title: "DNS"
        actions: [
            ToolButton {
                objectName: "dnsReset"
                text: "\u21BB"
                ToolTip.text: L10n.reset
                onClicked: page.resetToDefaults()
            }
        ]

        ListView {
            id: list
            objectName: "dnsRows"
            anchors.fill: parent
            clip: true
            model: dns
            section.property: "section"
            section.delegate: SectionTitle {
                required property string section
                width: ListView.view.width
                title: section === "options" ? L10n.options : (section === "fallbackFilter" ? L10n.fallbackFilter : "")
                visible: section.length > 0
                height: visible ? implicitHeight : 0
            }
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
                        objectName: "dnsRow_" + rowLoader.field
                        title: rowLoader.title
                        subtitle: rowLoader.subtitle
                        delegate: SwitchItem {
                            value: rowLoader.value === true
                            onChanged: function (v) { dns.write(rowLoader.index, v) }
                        }
                    }
                }
                Component {
                    id: editRow
                    ListItem {
                        objectName: "dnsRow_" + rowLoader.field
                        title: rowLoader.title
                        subtitle: rowLoader.subtitle
                        onTap: page.editRow(rowLoader.index, rowLoader.kind, rowLoader.title, rowLoader.value)
                    }
                }
            }
        }
    }
}
