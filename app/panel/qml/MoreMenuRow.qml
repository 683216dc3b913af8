// A row of the "More" page's menu card: an icon tile, the title with the
// subtitle under it when there is one, and a chevron; a tap calls handler.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.Widgets

ItemDelegate {
    id: row
    property string glyph
    property string title
    property string subtitle
    property color tint: WidgetPalette.primary
    property var handler: null

    implicitHeight: 64
    padding: 12
    onClicked: if (typeof handler === "function") handler()

    contentItem: RowLayout {
        spacing: 14
        Rectangle {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            radius: 12
            color: Qt.rgba(row.tint.r, row.tint.g, row.tint.b, 0.12)
            Label { anchors.centerIn: parent; text: row.glyph; color: row.tint; font.pixelSize: 18 }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "menuTitle"
                Layout.fillWidth: true
                text: row.title
                font.pixelSize: 15
                font.weight: Font.DemiBold
                elide: Text.ElideRight
            }
            Label {
                objectName: "menuSubtitle"
                Layout.fillWidth: true
                visible: row.subtitle !== ""
                text: row.subtitle
                font.pixelSize: 12
                color: WidgetPalette.onSurfaceVariant
                elide: Text.ElideRight
            }
        }
        Label { text: "\u203A"; font.pixelSize: 22; color: WidgetPalette.onSurfaceVariant }
    }
}
