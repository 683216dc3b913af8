import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

// The title above a group of settings rows, filling the width.
Item {
    id: section

    property string title
    // left, top, right, bottom
    property var padding: [16, 24, 8, 8].map(v => AppTheme.applyTextScaleDown(v))

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    width: parent ? parent.width : implicitWidth

    Label {
        id: label
        anchors.fill: parent
        text: section.title
        horizontalAlignment: Text.AlignLeft
        leftPadding: section.padding[0]
        topPadding: section.padding[1]
        rightPadding: section.padding[2]
        bottomPadding: section.padding[3]
        font.pixelSize: AppTheme.applyTextScale(14)
        font.weight: 600
        color: WidgetPalette.onSurfaceVariant
    }
}
