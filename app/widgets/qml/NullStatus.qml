import QtQuick
import Tarvix.Widgets

// The empty state of a list: its illustration, 16 below it the label
// (medium title, bold, at 80 %), the pair centred across with its middle at
// 37.5 % of the height. Pages pass L10n.nullTip(<noun>) or L10n.noData.
Item {
    id: root

    property string label
    property Component illustration
    readonly property alias labelItem: labelItem

    anchors.fill: parent

    Column {
        id: column
        anchors.horizontalCenter: parent.horizontalCenter
        // Alignment -0.25 on the -1 .. 1 scale.
        y: Math.round((root.height - height) * 0.375)
        spacing: 16

        Loader {
            anchors.horizontalCenter: parent.horizontalCenter
            sourceComponent: root.illustration
            active: root.illustration !== null
            visible: active
        }
        Text {
            id: labelItem
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, root.width)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.label
            font: Illustrations.labelFont
            color: AppTheme.opacity80(WidgetPalette.onSurface)
        }
    }
}
