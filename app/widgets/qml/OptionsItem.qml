import QtQml

// A ListItem that picks one of `options` in an OptionsDialog; changed(value)
// gets the choice, undefined when the dialog was dismissed.
QtObject {
    readonly property string kind: "options"
    property string title
    property var options: []
    property var value
    property var textOf: function (option) { return String(option) }
    signal changed(var value)
}
