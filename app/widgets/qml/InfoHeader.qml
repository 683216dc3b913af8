import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.Widgets

// A card's header: icon and one-line label, then the actions at the end.
Item {
    id: header

    property var info: null          // {label, iconSource}
    property list<Item> actions
    property color foreground: WidgetPalette.onSurfaceVariant
    // [left, top, right, bottom]; undefined: 16 all round, scaled down.
    // 8 (scaled down) comes off the top and bottom with actions.
    property var padding: undefined
    readonly property var insets: CardStyle.headerPadding(AppTheme.textScale, padding, actions.length > 0)

    implicitWidth: row.implicitWidth + insets[0] + insets[2]
    implicitHeight: row.implicitHeight + insets[1] + insets[3]

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: header.insets[0]
        anchors.topMargin: header.insets[1]
        anchors.rightMargin: header.insets[2]
        anchors.bottomMargin: header.insets[3]
        spacing: 8

        Image {
            visible: !!(header.info && header.info.iconSource)
            source: header.info && header.info.iconSource ? header.info.iconSource : ""
            sourceSize: Qt.size(20, 20)
        }
        TooltipText {
            id: title
            objectName: "infoHeaderLabel"
            Layout.fillWidth: true
            text: header.info ? header.info.label : ""
            font: AppTheme.titleSmall
            color: header.foreground
        }
        Row {
            visible: header.actions.length > 0
            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
            height: CardStyle.headerActionsHeight(AppTheme.titleSmallHeight, AppTheme.textScale)
            children: header.actions
        }
    }
}
