// One ticket of the list: the status dot, the subject over its date and a
// chip saying whose turn it is, and a chevron; the whole card is the tap
// target.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

AbstractButton {
    id: row
    property string subject
    property bool isOpen: true
    property bool waitingStaff: false
    property string dateText
    property var handler: null

    readonly property color green: "#10B981"
    readonly property color amber: "#F59E0B"
    readonly property color chipColor: !isOpen ? WidgetPalette.onSurfaceVariant
                                     : waitingStaff ? amber : WidgetPalette.primary
    readonly property string chipText: !isOpen ? L10n.message("panelTicketStatusClosed")
                                     : waitingStaff ? L10n.message("panelTicketWaitingStaff")
                                                    : L10n.message("panelTicketWaitingUser")

    implicitHeight: layout.implicitHeight + 28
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
        Rectangle {
            objectName: "ticketDot"
            implicitWidth: 10
            implicitHeight: 10
            radius: 5
            color: row.isOpen ? row.green : WidgetPalette.onSurfaceVariant
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Label {
                objectName: "ticketSubject"
                Layout.fillWidth: true
                text: row.subject
                textFormat: Text.PlainText
                font.bold: true
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: WidgetPalette.onSurface
            }
            RowLayout {
                spacing: 6
                Label { text: "\u23F2"; color: WidgetPalette.onSurfaceVariant; font.pixelSize: 12 }
                Label {
                    objectName: "ticketDate"
                    text: row.dateText
                    color: WidgetPalette.onSurfaceVariant
                    font.pixelSize: 12
                }
                Rectangle {
                    objectName: "ticketChip"
                    implicitWidth: chipLabel.implicitWidth + 16
                    implicitHeight: chipLabel.implicitHeight + 6
                    radius: height / 2
                    color: Qt.rgba(row.chipColor.r, row.chipColor.g, row.chipColor.b, 0.12)
                    Label {
                        id: chipLabel
                        objectName: "ticketChipLabel"
                        anchors.centerIn: parent
                        text: row.chipText
                        color: row.chipColor
                        font.pixelSize: 11
                    }
                }
            }
        }
        Label { text: "\u203A"; color: WidgetPalette.primary; font.pixelSize: 24 }
        Item { implicitWidth: 2 }
    }
}
