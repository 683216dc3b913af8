import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

// A plain card holding one text.
Item {
    id: root

    property string text
    property bool isSelected: false
    signal pressed()
    readonly property alias card: card

    implicitWidth: label.implicitWidth + 24
    implicitHeight: label.implicitHeight + 24

    CommonCard {
        id: card
        anchors.fill: parent
        type: "plain"
        isSelected: root.isSelected
        pressable: true
        onPressed: root.pressed()

        Label {
            id: label
            x: 12
            y: 12
            width: root.width - 24
            text: root.text
            font: AppTheme.bodyMedium
            color: card.foreground
            wrapMode: Text.Wrap
        }
    }
}
