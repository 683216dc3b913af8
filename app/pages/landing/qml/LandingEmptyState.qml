// No exit proxy yet: a large server icon and what to do.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Item {
    objectName: "landingEmptyState"
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight
    ColumnLayout {
        id: column
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        Label { Layout.alignment: Qt.AlignHCenter; text: "\uD83D\uDDA5"; font.pixelSize: 56; color: WidgetPalette.onSurfaceVariant; opacity: 0.6 }
        Label {
            objectName: "emptyTitle"
            Layout.alignment: Qt.AlignHCenter
            text: L10n.message("landingEmpty")
            font.bold: true
            color: WidgetPalette.onSurface
        }
        Label {
            objectName: "emptyDesc"
            Layout.alignment: Qt.AlignHCenter
            text: L10n.message("landingEmptyDesc")
            color: WidgetPalette.onSurfaceVariant
        }
    }
}
