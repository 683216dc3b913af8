import QtQml

// A ListItem with a switch at the end: the switch and a tap anywhere on the
// row both emit changed(!value).
QtObject {
    readonly property string kind: "switch"
    property bool value: false
    signal changed(bool value)
}
