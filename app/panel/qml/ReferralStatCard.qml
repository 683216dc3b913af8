// One figure of the referral overview: an icon in a rounded box, a small
// label and a large bold value.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.Widgets

Rectangle {
    id: card
    property string glyph
    property string label
    property string value
    implicitHeight: 76
    radius: 16
    color: WidgetPalette.surfaceContainer
    border.width: 1
    border.color: WidgetPalette.outlineVariant
    RowLayout {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 14
        Rectangle {
            implicitWidth: 44
            implicitHeight: 44
            radius: 12
            color: Qt.rgba(WidgetPalette.primary.r, WidgetPalette.primary.g, WidgetPalette.primary.b, 0.12)
            Label { anchors.centerIn: parent; text: card.glyph; color: WidgetPalette.primary; font.pixelSize: 20 }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label { Layout.fillWidth: true; text: card.label; color: WidgetPalette.onSurfaceVariant; font.pixelSize: 12 }
            Label {
                objectName: "statValue"
                Layout.fillWidth: true
                text: card.value
                color: WidgetPalette.onSurface
                font.pixelSize: 22
                font.bold: true
            }
        }
    }
}
