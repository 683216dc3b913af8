// An entry row: a 40 by 40 icon tile (or any leading item), a title, an
// optional subtitle and a chevron; the whole row is one tap target.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.Widgets

AbstractButton {
    id: row
    property string glyph
    property string title
    property string subtitle
    // Another leading element in place of the icon tile (the "More" page's).
    property Component leading: null
    property var handler: null

    implicitHeight: Math.max(64, layout.implicitHeight + 24)
    onClicked: if (typeof handler === "function") handler()
    background: Rectangle {
        radius: 16
        color: WidgetPalette.surfaceContainer
        border.width: 1
        border.color: WidgetPalette.outlineVariant
        opacity: row.pressed ? 0.85 : 1
    }
    contentItem: RowLayout {
        id: layout
        spacing: 12
        Item { implicitWidth: 2 }
        Loader {
            active: row.leading !== null
            visible: active
            sourceComponent: row.leading
        }
        Rectangle {
            objectName: "entryTile"
            visible: row.leading === null
            implicitWidth: 40
            implicitHeight: 40
            radius: 12
            color: Qt.rgba(WidgetPalette.primary.r, WidgetPalette.primary.g, WidgetPalette.primary.b, 0.12)
            Label { anchors.centerIn: parent; text: row.glyph; color: WidgetPalette.primary; font.pixelSize: 20 }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "entryTitle"
                Layout.fillWidth: true
                text: row.title
                font.bold: true
                elide: Text.ElideRight
                color: WidgetPalette.onSurface
            }
            Label {
                objectName: "entrySubtitle"
                Layout.fillWidth: true
                visible: row.subtitle !== ""
                text: row.subtitle
                font.pixelSize: 12
                elide: Text.ElideRight
                color: WidgetPalette.onSurfaceVariant
            }
        }
        Label { text: "\u203A"; font.pixelSize: 24; color: WidgetPalette.onSurfaceVariant }
        Item { implicitWidth: 2 }
    }
}
