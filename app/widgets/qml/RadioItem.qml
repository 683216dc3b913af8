import QtQml

// A ListItem with a compact radio button in front for `value`; it is
// checked when the enclosing group's `groupValue` equals it. A tap emits
// tap().
QtObject {
    readonly property string kind: "radio"
    property var value
    property var groupValue
    signal tap()
}
