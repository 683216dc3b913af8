// "Basic configuration": the fourteen general rows; the port row opens the
// ports dialog. Dialogs and the hosts editor hand their result to the
// model, which writes the field alone; a dismissed one writes nothing.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets
import Tarvix.Settings

Item {
    id: page
    objectName: "basicConfigPage"
    readonly property alias model: general
    readonly property alias list: list

    GeneralSettingsModel { id: general }

    Component { id: textDialog; TextEditDialog {} }
    Component { id: optionsDialog; OptionsDialog {} }

    function editRow(row, kind, title, value) {
        let route = null
        if (kind === "ports") {
            SettingsDialogs.showPortsDialog()
            return
        }
        if (kind === "text")
            route = Routes.showCommonDialog(function () {
                return textDialog.createObject(null, {
                    title: title, value: value, labelText: title,
                    suffixText: row === 2 ? L10n.seconds : "",
                    resetValue: row === 2 ? "30" : undefined,
                    validator: function (text) { const m = general.check(row, text); return m.length > 0 ? m : null }
                })
            })
        else if (kind === "options")
            route = Routes.showCommonDialog(function () {
                return optionsDialog.createObject(null, {
                    title: title, options: general.options(row), value: value,
                    textOf: function (o) { return o === "" ? L10n.defaultText : String(o) }
                })
            })
        else if (kind === "map")
            route = SettingsDialogs.openMapEditor(page, title, value)
        if (route) route.then(function (result) { if (result !== undefined && result !== null) general.write(row, result) })
    }

    CommonScaffold {
        anchors.fill: parent
        title: L10n.basicConfig

        ListView {
            id: list
            objectName: "basicRows"
            anchors.fill: parent
            clip: true
            model: general
            delegate: Loader {
                id: rowLoader
                required property int index
                required property string field
                required property string title
                required property string subtitle
                required property string kind
                required property var value
                width: ListView.view.width
                sourceComponent: field === "externalController" ? controllerRow : kind === "switch" ? switchRow : editRow
                Component {
                    id: switchRow
                    ListItem {
                        objectName: "basicRow_" + rowLoader.field
                        title: rowLoader.title
                        subtitle: rowLoader.subtitle
                        delegate: SwitchItem {
                            value: rowLoader.value === true
                            onChanged: function (v) { general.write(rowLoader.index, v) }
                        }
                    }
                }
                // The switch, and while it is on the masked secret a local
                // dashboard needs, with its copy action.
                Component {
                    id: controllerRow
                    Column {
                        ListItem {
                            width: rowLoader.width
                            objectName: "basicRow_" + rowLoader.field
                            title: rowLoader.title
                            subtitle: rowLoader.subtitle
                            delegate: SwitchItem {
                                value: rowLoader.value === true
                                onChanged: function (v) { general.write(rowLoader.index, v) }
                            }
                        }
                        Row {
                            objectName: "controllerSecretRow"
                            visible: rowLoader.value === true && general.controllerSecretMask().length > 0
                            leftPadding: 16
                            spacing: 12
                            Label {
                                anchors.verticalCenter: parent.verticalCenter
                                text: L10n.message("password") + ": " + general.controllerSecretMask()
                            }
                            Button {
                                objectName: "copyControllerSecret"
                                flat: true
                                text: L10n.copy
                                onClicked: general.copyControllerSecret()
                            }
                        }
                    }
                }
                Component {
                    id: editRow
                    ListItem {
                        objectName: "basicRow_" + rowLoader.field
                        title: rowLoader.title
                        subtitle: rowLoader.subtitle
                        onTap: page.editRow(rowLoader.index, rowLoader.kind, rowLoader.title, rowLoader.value)
                    }
                }
            }
        }
    }
}
