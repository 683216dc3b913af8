// One download location: "Submit" closes with the text unless it is empty;
// "Reset", offered while the text differs from the default, closes at once
// with the default. No other check here: the page checks the scheme.
import QtQuick
import QtQuick.Controls.Material
import Tarvix.L10n
import Tarvix.Widgets

CommonDialog {
    id: dialog
    objectName: "urlEditDialog"

    property string value
    // Undefined: no "Reset".
    property var defaultValue
    readonly property alias field: field

    function submit() {
        if (field.text.length > 0)
            dialog.pop(field.text)
    }

    TextArea {
        id: field
        objectName: "urlField"
        width: dialog.boxWidth
        text: dialog.value
        wrapMode: TextEdit.WrapAnywhere
        selectByMouse: true
    }

    actions: [
        Button {
            objectName: "resetButton"
            text: L10n.reset
            flat: true
            visible: dialog.defaultValue !== undefined && dialog.defaultValue !== null && field.text !== dialog.defaultValue
            onClicked: dialog.pop(dialog.defaultValue)
        },
        Button {
            objectName: "submitButton"
            text: L10n.submit
            flat: true
            onClicked: dialog.submit()
        }
    ]
}
