// One exit proxy: a radio mark, its title with the type chip, the address,
// and a menu with Edit and Delete. The selected one, while the feature is
// on, has a thicker border and mark in the primary colour.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

AbstractButton {
    id: item
    property string title
    property string typeLabel
    property string address
    property bool selected: false
    property bool featureOn: false
    property color cardColor: WidgetPalette.surfaceContainer
    property color borderColor: WidgetPalette.outlineVariant
    property var onTap: null
    property var onEdit: null
    property var onDelete: null
    readonly property bool marked: selected && featureOn
    readonly property alias menu: menu

    implicitHeight: layout.implicitHeight + 28
    onClicked: if (typeof onTap === "function") onTap()
    background: Rectangle {
        objectName: "itemCard"
        radius: 16
        color: item.cardColor
        border.width: item.marked ? 2 : 1.5
        border.color: item.marked ? WidgetPalette.primary : item.borderColor
    }
    contentItem: RowLayout {
        id: layout
        spacing: 12
        Item { implicitWidth: 2 }
        Rectangle {
            objectName: "radioMark"
            readonly property color tone: item.marked ? WidgetPalette.primary : WidgetPalette.onSurfaceVariant
            implicitWidth: 20
            implicitHeight: 20
            radius: 10
            color: "transparent"
            border.width: 2
            border.color: tone
            Rectangle {
                objectName: "radioFill"
                anchors.centerIn: parent
                width: 10
                height: 10
                radius: 5
                visible: item.selected
                color: parent.tone
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Label {
                    objectName: "itemTitle"
                    Layout.fillWidth: true
                    text: item.title
                    font.bold: true
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                    color: WidgetPalette.onSurface
                }
                Rectangle {
                    implicitWidth: chip.implicitWidth + 12
                    implicitHeight: chip.implicitHeight + 4
                    radius: 6
                    color: Qt.rgba(WidgetPalette.primary.r, WidgetPalette.primary.g, WidgetPalette.primary.b, 0.12)
                    Label { id: chip; objectName: "itemType"; anchors.centerIn: parent; text: item.typeLabel; font.pixelSize: 11; color: WidgetPalette.primary }
                }
            }
            Label {
                objectName: "itemAddress"
                Layout.fillWidth: true
                text: item.address
                wrapMode: Text.WrapAnywhere
                maximumLineCount: 2
                elide: Text.ElideRight
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: WidgetPalette.onSurfaceVariant
            }
        }
        ToolButton {
            objectName: "itemMenuButton"
            text: "\u22EE"
            onClicked: menu.open()
            Menu {
                id: menu
                MenuItem {
                    objectName: "itemEdit"
                    text: L10n.message("edit")
                    onTriggered: if (typeof item.onEdit === "function") item.onEdit()
                }
                MenuItem {
                    id: deleteEntry
                    objectName: "itemDelete"
                    text: L10n.message("delete")
                    onTriggered: if (typeof item.onDelete === "function") item.onDelete()
                    contentItem: Label { text: deleteEntry.text; color: WidgetPalette.error; verticalAlignment: Text.AlignVCenter }
                }
            }
        }
    }
}
