import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.Widgets

// A plain card of an icon and a label from the start; a long label wraps
// before the icon gives way.
Item {
    id: root

    // {label, iconSource}
    property var info: ({ label: "" })
    property bool isSelected: false
    signal pressed()
    readonly property alias card: card

    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 24

    CommonCard {
        id: card
        anchors.fill: parent
        type: "plain"
        isSelected: root.isSelected
        pressable: true
        onPressed: root.pressed()

        RowLayout {
            id: row
            x: 12
            y: 12
            width: root.width - 24
            height: root.height - 24
            spacing: 8
            Image {
                visible: !!(root.info && root.info.iconSource)
                source: root.info && root.info.iconSource ? root.info.iconSource : ""
                sourceSize: Qt.size(20, 20)
                Layout.alignment: Qt.AlignVCenter
            }
            Label {
                objectName: "iconLabelCardLabel"
                text: root.info ? root.info.label : ""
                font: AppTheme.bodyMedium
                color: card.foreground
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
            }
        }
    }
}
