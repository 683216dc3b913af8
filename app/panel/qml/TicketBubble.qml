// One message of a ticket: the user's own at the right in the accent
// colour, the staff's at the left on a neutral fill; the time in small type
// under the text. The text is plain: nothing in it is loaded or run.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvix.L10n
import Tarvix.Widgets

Item {
    id: bubble
    property string text
    property string timeText
    property bool isMine: false
    property bool dark: WidgetPalette.dark

    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 4
        Label {
            objectName: "bubbleAuthor"
            Layout.alignment: bubble.isMine ? Qt.AlignRight : Qt.AlignLeft
            Layout.leftMargin: bubble.isMine ? 0 : 44
            Layout.rightMargin: bubble.isMine ? 44 : 0
            text: bubble.isMine ? L10n.message("panelMe") : L10n.message("panelStaff")
            color: WidgetPalette.onSurfaceVariant
            font.pixelSize: 11
        }
        RowLayout {
            Layout.fillWidth: true
            layoutDirection: bubble.isMine ? Qt.RightToLeft : Qt.LeftToRight
            spacing: 8
            Rectangle {
                Layout.alignment: Qt.AlignBottom
                implicitWidth: 36
                implicitHeight: 36
                radius: 18
                color: bubble.isMine ? Qt.rgba(WidgetPalette.primary.r, WidgetPalette.primary.g, WidgetPalette.primary.b, 0.2)
                                     : WidgetPalette.surfaceContainerHigh
                Label { anchors.centerIn: parent; text: bubble.isMine ? "\uD83D\uDC64" : "\uD83C\uDFA7"; font.pixelSize: 16 }
            }
            Item {
                id: shell
                objectName: "bubbleBox"
                Layout.maximumWidth: bubble.width * 0.72
                implicitWidth: Math.min(body.implicitWidth, bubble.width * 0.72)
                implicitHeight: body.implicitHeight
                // Rounded 16 all round but 4 at the bottom corner on the avatar side.
                Rectangle {
                    anchors.fill: parent
                    radius: 16
                    color: fill.color
                }
                Rectangle {
                    id: fill
                    width: 16
                    height: 16
                    radius: 4
                    anchors.bottom: parent.bottom
                    anchors.left: bubble.isMine ? undefined : parent.left
                    anchors.right: bubble.isMine ? parent.right : undefined
                    color: bubble.isMine ? WidgetPalette.primary
                                         : (bubble.dark ? Qt.rgba(1, 1, 1, 0.08) : Qt.rgba(0, 0, 0, 0.05))
                }
                ColumnLayout {
                    id: body
                    width: parent.width
                    spacing: 4
                    Label {
                        objectName: "bubbleText"
                        Layout.fillWidth: true
                        Layout.margins: 12
                        Layout.bottomMargin: 0
                        text: bubble.text
                        // Plain text: no remote image or link in a ticket loads.
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: bubble.isMine ? "white" : WidgetPalette.onSurface
                    }
                    Label {
                        objectName: "bubbleTime"
                        Layout.alignment: Qt.AlignRight
                        Layout.margins: 12
                        Layout.topMargin: 0
                        text: bubble.timeText
                        font.pixelSize: 10
                        color: bubble.isMine ? Qt.rgba(1, 1, 1, 0.75) : WidgetPalette.onSurfaceVariant
                    }
                }
            }
            Item { Layout.fillWidth: true }
        }
    }
}
