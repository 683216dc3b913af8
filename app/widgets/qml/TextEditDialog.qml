import QtQuick
import QtQuick.Controls
import Tarvix.L10n
import Tarvix.Widgets

// One text with its validator: "Submit" closes with the text once the
// validator is content; "Reset", offered while the text differs from
// `resetValue`, closes at once with that value, unchecked.
CommonDialog {
    id: dialog
    objectName: "textEditDialog"

    property string value
    property string labelText
    property string hintText
    property string suffixText
    // Undefined: no "Reset".
    property var resetValue
    // text => message, or none.
    property var validator: null
    // "onUserInteraction" (every change) or "onUnfocus" (when the field loses focus).
    property string autovalidateMode: "onUserInteraction"
    property int inputMethodHints: Qt.ImhNone
    readonly property alias field: field
    readonly property LifeCycle lifeCycle: LifeCycle {
        view: "TextEditDialog"
        owned: [field]
    }

    function validate() {
        field.message = validator ? EditRules.messageOf(validator(field.text)) : ""
        return field.message.length === 0
    }
    function submit() {
        if (validate())
            dialog.pop(field.text)
    }

    EditField {
        id: field
        objectName: "textField"
        width: dialog.boxWidth
        text: dialog.value
        labelText: dialog.labelText
        hintText: dialog.hintText
        suffixText: dialog.suffixText
        inputMethodHints: dialog.inputMethodHints
        onSubmitted: dialog.submit()
        property bool edited: false
        onTextChanged: if (edited && dialog.autovalidateMode === "onUserInteraction") dialog.validate()
        input.onActiveFocusChanged: if (!input.activeFocus && edited && dialog.autovalidateMode === "onUnfocus") dialog.validate()
        Component.onCompleted: edited = true
    }

    actions: [
        Button {
            objectName: "resetButton"
            text: L10n.reset
            flat: true
            visible: EditRules.offersReset(dialog.resetValue, field.text)
            onClicked: dialog.pop(dialog.resetValue)
        },
        Button {
            objectName: "submitButton"
            text: L10n.submit
            flat: true
            onClicked: dialog.submit()
        }
    ]
}
