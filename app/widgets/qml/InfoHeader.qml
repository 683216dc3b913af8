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
    // left, top, right, bottom; 8 comes off the top and bottom with actions.
    property var padding: [16, 16, 16, 16].map(v => AppTheme.applyTextScaleDown(v))
    readonly property real cut: actions.length > 0 ? AppTheme.applyTextScaleDown(8) : 0

    implicitWidth: row.implicitWidth + padding[0] + padding[2]
    implicitHeight: row.implicitHeight + Math.max(0, padding[1] - cut) + Math.max(0, padding[3] - cut)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: header.padding[0]
        anchors.topMargin: Math.max(0, header.padding[1] - header.cut)
        anchors.rightMargin: header.padding[2]
        anchors.bottomMargin: Math.max(0, header.padding[3] - header.cut)
        spacing: 8

        Image {
            visible: !!(header.info && header.info.iconSource)
            source: header.info && header.info.iconSource ? header.info.iconSource : ""
            sourceSize: Qt.size(20, 20)
        }
        Label {
            id: title
            Layout.fillWidth: true
            text: header.info ? header.info.label : ""
            font: AppTheme.titleSmall
            color: header.foreground
            elide: Text.ElideRight
            maximumLineCount: 1
            // A cut label offers its full text on a long press.
            property bool held: false
            ToolTip.text: text
            ToolTip.visible: held
            MouseArea {
                anchors.fill: parent
                enabled: title.truncated
                onPressAndHold: title.held = true
                onReleased: title.held = false
                onCanceled: title.held = false
            }
        }
        Row {
            visible: header.actions.length > 0
            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
            height: AppTheme.titleSmallHeight + AppTheme.applyTextScale(32)
            children: header.actions
        }
    }
}
