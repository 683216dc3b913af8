import QtQml

// A ListItem that edits `value` in a TextEditDialog; changed(value) gets
// its result, undefined when the dialog was dismissed.
QtObject {
    readonly property string kind: "input"
    property string title
    property string value
    // { labelText, hintText, suffixText }, passed to the dialog.
    property var field: ({})
    property var validator: null
    property var resetValue
    signal changed(var value)
}
