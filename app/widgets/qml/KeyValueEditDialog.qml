import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

// A value, or a key and a value, checked on every change: a field's own
// validator first, then an empty text is refused ("Key" / "Value"
// cannot be empty). "Confirm" closes with the value, or [key, value].
CommonDialog {
    id: dialog
    objectName: "keyValueEditDialog"

    // { label, value, validator }; no key field without keyField.
    property var keyField: null
    property var valueField: ({})
    readonly property alias keyInput: keyInput
    readonly property alias valueInput: valueInput
    // The key field only when the dialog has one, then the value field.
    readonly property LifeCycle lifeCycle: LifeCycle {
        view: "KeyValueEditDialog"
        owned: dialog.keyField !== null ? [keyInput, valueInput] : [valueInput]
    }

    function messageFor(options, text, name) {
        const said = options && options.validator ? options.validator(text) : undefined
        return EditRules.keyValueFieldMessage(said === undefined ? null : said, text, L10n.emptyTip(name))
    }
    function validate() {
        keyInput.message = dialog.keyField ? messageFor(dialog.keyField, keyInput.text, L10n.key) : ""
        valueInput.message = messageFor(dialog.valueField, valueInput.text, L10n.value)
        return keyInput.message.length === 0 && valueInput.message.length === 0
    }
    function confirm() {
        if (validate())
            dialog.pop(dialog.keyField ? [keyInput.text, valueInput.text] : valueInput.text)
    }

    ColumnLayout {
        width: dialog.boxWidth
        spacing: 12
        property bool edited: false
        Component.onCompleted: edited = true

        EditField {
            id: keyInput
            objectName: "keyField"
            visible: dialog.keyField !== null
            Layout.fillWidth: true
            maxLines: 1
            labelText: dialog.keyField ? dialog.keyField.label || "" : ""
            text: dialog.keyField ? dialog.keyField.value || "" : ""
            onTextChanged: if (parent.edited) dialog.validate()
        }
        EditField {
            id: valueInput
            objectName: "valueField"
            Layout.fillWidth: true
            maxLines: 3
            labelText: dialog.valueField ? dialog.valueField.label || "" : ""
            text: dialog.valueField ? dialog.valueField.value || "" : ""
            onTextChanged: if (parent.edited) dialog.validate()
            onSubmitted: dialog.confirm()
        }
    }

    actions: [
        Button {
            objectName: "confirmButton"
            text: L10n.confirm
            flat: true
            onClicked: dialog.confirm()
        }
    ]
}
