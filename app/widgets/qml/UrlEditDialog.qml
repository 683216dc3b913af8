import QtQuick
import QtQuick.Controls
import Tarvix.L10n
import Tarvix.Widgets

// One URL: "Submit" closes with a non-empty text (an empty one does
// nothing); "Reset", offered while the text differs from `defaultValue`,
// closes with the default.
CommonDialog {
    id: dialog
    objectName: "urlEditDialog"

    property string value
    // Undefined: no "Reset".
    property var defaultValue
    readonly property alias field: field

    EditField {
        id: field
        width: dialog.boxWidth
        text: dialog.value
    }

    actions: [
        Button {
            objectName: "resetButton"
            text: L10n.reset
            flat: true
            visible: EditRules.offersReset(dialog.defaultValue, field.text)
            onClicked: dialog.pop(dialog.defaultValue)
        },
        Button {
            objectName: "submitButton"
            text: L10n.submit
            flat: true
            onClicked: if (EditRules.urlSubmits(field.text)) dialog.pop(field.text)
        }
    ]
}
