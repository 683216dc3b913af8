// A single-line field in a filled box, paler when disabled; the hint and,
// when given, the prefix before the input.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.Widgets

Rectangle {
    id: box
    property alias text: input.text
    property string hint
    property string prefix
    property bool dark: WidgetPalette.dark
    property int inputMethodHints: Qt.ImhNone
    readonly property alias input: input

    implicitHeight: 48
    radius: 12
    color: dark ? Qt.rgba(1, 1, 1, 0.06) : Qt.rgba(0, 0, 0, 0.04)
    opacity: enabled ? 1 : 0.5

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 6
        Label {
            objectName: "fieldPrefix"
            visible: box.prefix !== ""
            text: box.prefix
            color: WidgetPalette.onSurfaceVariant
        }
        TextField {
            id: input
            objectName: "fieldInput"
            Layout.fillWidth: true
            placeholderText: box.hint
            enabled: box.enabled
            inputMethodHints: box.inputMethodHints
            background: null
        }
    }
}
