import QtQuick
import QtQuick.Controls
import Tarvix.Widgets

// The title above a group of settings rows, filling the width.
Item {
    id: section

    property string title
    // { left, top, right, bottom }: the settings pages' section insets.
    property var padding: ViewHelpers.sectionTitleInsets(false)

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    width: parent ? parent.width : implicitWidth

    Label {
        id: label
        anchors.fill: parent
        text: section.title
        horizontalAlignment: Text.AlignLeft
        leftPadding: section.padding.left
        topPadding: section.padding.top
        rightPadding: section.padding.right
        bottomPadding: section.padding.bottom
        font.pixelSize: AppTheme.applyTextScale(14)
        font.weight: 600
        color: WidgetPalette.onSurfaceVariant
    }
}
