// Which entry nodes can carry the landing proxy: an amber card.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Rectangle {
    id: notice
    readonly property color amber: "#F59E0B"
    implicitHeight: layout.implicitHeight + 28
    radius: 14
    color: Qt.rgba(amber.r, amber.g, amber.b, WidgetPalette.dark ? 0.16 : 0.10)
    border.width: 1
    border.color: Qt.rgba(amber.r, amber.g, amber.b, 0.45)
    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.margins: 14
        spacing: 10
        Label { Layout.alignment: Qt.AlignTop; text: "\u24D8"; color: notice.amber; font.pixelSize: 18 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Label {
                objectName: "noticeTitle"
                Layout.fillWidth: true
                text: L10n.message("landingNodeTypeTitle")
                font.bold: true
                wrapMode: Text.Wrap
                color: WidgetPalette.onSurface
            }
            Label {
                Layout.fillWidth: true
                text: L10n.message("landingNodeTypeBody")
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: WidgetPalette.onSurfaceVariant
            }
        }
    }
}
