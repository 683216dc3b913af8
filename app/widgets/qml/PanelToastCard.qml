import QtQuick
import Tarvix.Widgets

// The panel's toast: a card across the width, 20 from the sides and 36
// below the safe area's top, an icon by type ("error" or anything else, a
// success), the message and a close mark. A tap on the card, the mark
// included, is close() (once: the mark has no handler of its own).
Item {
    id: toast

    property string message
    property string type: "success"
    // The top inset of the safe area (the window's own is 0 on the desktop).
    property real safeAreaTop: 0
    signal close()

    readonly property bool isError: type === "error"
    readonly property var colours: PanelToastStyle.colours(type, WidgetPalette.dark)
    readonly property alias card: card
    readonly property alias messageText: text

    implicitHeight: safeAreaTop + 36 + card.height

    // The shadow: falling-alpha bands around the card, shifted down by its
    // offset (Qt Quick 6.4 has no blur of its own).
    Repeater {
        model: 6
        Rectangle {
            required property int index
            readonly property real reach: (index + 1) * PanelToastStyle.shadowBlur / 12
            x: card.x - reach
            y: card.y - reach + PanelToastStyle.shadowOffset
            width: card.width + 2 * reach
            height: card.height + 2 * reach
            radius: card.radius + reach
            color: "transparent"
            border.width: PanelToastStyle.shadowBlur / 12
            border.color: Qt.rgba(0, 0, 0, toast.colours.shadow.a * (6 - index) / 21)
        }
    }

    Rectangle {
        id: card
        x: 20
        y: toast.safeAreaTop + 36
        width: Math.max(0, toast.width - 40)
        height: row.implicitHeight + 28
        radius: 16
        color: toast.colours.background
        border.width: PanelToastStyle.borderWidth
        border.color: toast.colours.border

        TapHandler { onTapped: toast.close() }

        Row {
            id: row
            x: 16
            y: 14
            width: card.width - 32
            spacing: 0

            // Rounded outline icons: an exclamation or a check in a ring.
            Rectangle {
                objectName: "statusIcon"
                width: 22
                height: 22
                radius: 11
                color: "transparent"
                border.width: 2
                border.color: toast.colours.accent
                Text {
                    anchors.centerIn: parent
                    text: toast.isError ? "!" : "\u2713"
                    color: toast.colours.accent
                    font.pixelSize: 13
                    font.weight: Font.Black
                }
            }
            Item { width: 12; height: 1 }
            Text {
                id: text
                width: row.width - 22 - 12 - 8 - 18
                text: toast.message
                // Panel texts are not markup: a tag shows as written and
                // nothing it names is loaded.
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 14
                font.weight: Font.Medium
                lineHeight: 1.45
                color: WidgetPalette.onSurface
            }
            Item { width: 8; height: 1 }
            Item {
                id: closeMark
                objectName: "closeIcon"
                width: 18
                height: 18
                readonly property color tint: PanelToastStyle.atOpacity(WidgetPalette.onSurfaceVariant, 0.6)
                Repeater {
                    model: [45, -45]
                    Rectangle {
                        required property var modelData
                        anchors.centerIn: parent
                        width: 13
                        height: 2
                        radius: 1
                        rotation: modelData
                        color: closeMark.tint
                    }
                }
            }
        }
    }
}
