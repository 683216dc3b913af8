// The sign-in area's text field: a rounded box with the hint inside; a
// password field hides its text behind "•" until its eye is pressed.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvix.Widgets

Rectangle {
    id: field

    property alias text: input.text
    property string hint
    property bool password: false
    // Starts hidden for a password field each time the field is made.
    property bool hidden: password
    property int inputHints: Qt.ImhNone
    property bool lastField: false
    signal submitted()

    implicitHeight: 56
    implicitWidth: 320
    radius: 16
    color: WidgetPalette.dark ? Qt.rgba(1, 1, 1, 0.12) : Qt.rgba(1, 1, 1, 0.55)
    border.width: 2
    border.color: WidgetPalette.dark ? Qt.rgba(1, 1, 1, 0.3) : "white"

    TextField {
        id: input
        objectName: "input"
        anchors.left: parent.left
        anchors.right: eye.visible ? eye.left : parent.right
        anchors.verticalCenter: parent.verticalCenter
        leftPadding: 18
        rightPadding: 18
        placeholderText: field.hint
        placeholderTextColor: WidgetPalette.dark ? Qt.rgba(1, 1, 1, 0.54) : "#555555"
        color: WidgetPalette.dark ? "white" : "#1A1A1A"
        font.pixelSize: 16
        font.weight: Font.Medium
        background: null
        echoMode: field.password && field.hidden ? TextInput.Password : TextInput.Normal
        passwordCharacter: "\u2022"
        inputMethodHints: field.inputHints | Qt.ImhNoAutoUppercase
                          | (field.password ? Qt.ImhSensitiveData | Qt.ImhNoPredictiveText : Qt.ImhNone)
        onAccepted: field.submitted()
    }

    ToolButton {
        id: eye
        objectName: "eye"
        visible: field.password
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        // A struck-through eye while hidden, an open one while shown.
        text: field.hidden ? "\u25CE\u0338" : "\u25CE"
        Material.foreground: Material.primary
        onClicked: field.hidden = !field.hidden
    }
}
